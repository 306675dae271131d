// Where a window's page may go: navigation decisions before any request and again at the
// response, loads that fail before any response, and the end of the window's web process.

#include <string>

#include <fmt/format.h>

#include "platform/gtk/gtk_framework_impl.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/log/log_lines.hpp"

namespace corvane::platform::gtk {

namespace {

std::string request_address(WebKitNavigationAction* action) {
    char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

// What the action tells before any request: whether the person started it, and the referrer
// the request names. (Measured on 2.50: the action names no frame, and its request carries no
// Sec-Fetch headers; the Referer is the starting document's address unless that document
// withholds it.)
NavigationStart navigation_start(WebKitNavigationAction* action) {
    NavigationStart start;
    start.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action)))
        if (char const* referrer = soup_message_headers_get_one(headers, "Referer"))
            start.referrer = referrer;
    return start;
}

char const* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended";
    }
    return "ended";
}

} // namespace

void GtkShellWindow::watch_navigation() {
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Asked for frames too, and nothing here names the frame: the handler decides what does
        // not depend on the frame (and what the person started) before any request, and defers
        // the rest to the response.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto verdict = self->m_options.on_navigation
                           ? self->m_options.on_navigation(*self, request_address(action), FrameScope::Unknown,
                                                           navigation_start(action))
                           : NavigationDecision::Proceed;
        if (verdict == NavigationDecision::Cancel)
            webkit_policy_decision_ignore(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // A new window is always a top-level document: never opened by the engine itself.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string const uri = request_address(action);
        auto const start = navigation_start(action);
        webkit_policy_decision_ignore(decision);
        if (self->m_options.on_new_window)
            self->m_options.on_new_window(*self, uri, start);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // The second line: what reaches a response was not decided before its request; here the
        // frame is known, and nothing opens outside (the person's navigations were decided before).
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        bool const top = webkit_response_policy_decision_is_main_frame_main_resource(response_decision) != FALSE;
        std::string const uri =
            webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
        auto verdict = self->m_options.on_navigation
                           ? self->m_options.on_navigation(*self, uri, top ? FrameScope::Top : FrameScope::Sub,
                                                           NavigationStart{})
                           : NavigationDecision::Proceed;
        if (verdict == NavigationDecision::Cancel) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE; // the engine's own handling of the response
    }
    }
    return FALSE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (self->m_options.on_new_window)
        self->m_options.on_new_window(*self, request_address(action), navigation_start(action));
    return nullptr;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    char const* uri = webkit_web_view_get_uri(view);
    std::string const address = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
        if (self->m_framework.page_load())
            self->m_framework.page_load()(*self, address, LoadStage::Started);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: what the old one listened to is gone with it. (Not at the start: a
        // load that is cancelled or fails before its response leaves the old document in place.)
        // Back and Forward commit new documents too: windows keep no page cache, so no earlier
        // document comes back here relying on what it listened to before.
        self->listeners().clear();
        ++self->m_documents;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (self->m_framework.page_load())
            self->m_framework.page_load()(*self, address, LoadStage::Finished);
    }
}

gboolean GtkShellWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError* error,
                                        gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    // After the commit the new document is already in place; cancellations (the engine's, or a
    // policy decision's) show nothing anyway.
    if (event == WEBKIT_LOAD_COMMITTED || error == nullptr || error->domain == WEBKIT_POLICY_ERROR ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    if (!self->m_options.on_load_failed)
        return FALSE;
    auto const outcome = self->m_options.on_load_failed(*self, failing_uri != nullptr ? failing_uri : "");
    return outcome == LoadFailure::KeepPage ? TRUE : FALSE;  // TRUE: no error page, the page stays
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    log_line(fmt::format("[window] {}: the web process {}; loading the first page again", self->label(),
                         termination_text(reason)));
    // From the main loop, once the engine has finished with the process that ended.
    post_to_main([self, alive = self->m_alive] {
        if (*alive && self->m_view != nullptr)
            webkit_web_view_load_uri(self->m_view, self->m_options.address.c_str());
    });
}

} // namespace corvane::platform::gtk
