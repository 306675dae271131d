/*
 * Shows message, folder and save dialogs, and hands addresses and files to the desktop's default
 * applications. Each dialog is built, run and destroyed inside one job on the framework's main
 * thread while the asker waits, so the jobs can capture their arguments by reference. Dialogs run
 * through the framework's run_dialog, which lets a quit dismiss them; that counts as no answer. In
 * the opener, reveal goes through open_path and that through open_address, and GLib's errors come
 * back as WindowError text.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include <filesystem>

#include "platform/gtk/gtk_framework_impl.hpp"

namespace corvane::platform::gtk {

namespace {

struct GErrorText {
    // Takes ownership of the error: its message is copied before the free, and a null error gives
    // "unknown error".
    static std::string take(GError* error) {
        std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        if (error != nullptr)
            g_error_free(error);
        return text;
    }
};

} // namespace

std::optional<std::string> GtkDialogs::ask(MessageDialog const& dialog) {
    auto answer = m_framework.on_main_and_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
        GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                    : GTK_MESSAGE_INFO;
        GtkWindow* parent = parent_of(dialog.parent);
        // The message goes in as an argument to "%s", so a percent sign in it is shown as it
        // stands.
        GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                                   dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        // Each button answers with its index: of two buttons, the second gives 1. GTK's own
        // answers, such as a closed dialog, are negative and fail the range check below.
        for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
        gint const response = m_framework.run_dialog(GTK_DIALOG(widget));
        gtk_widget_destroy(widget);
        if (response >= 0 && static_cast<std::size_t>(response) < dialog.buttons.size())
            return dialog.buttons[static_cast<std::size_t>(response)];
        return std::nullopt;
    });
    // An absent result from the job and a dialog ended without a choice both become an empty
    // answer.
    return answer.value_or(std::nullopt);
}

std::optional<std::string> GtkDialogs::pick_folder(std::string const& title, Window* parent) {
    auto answer = m_framework.on_main_and_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
        GtkWidget* widget = gtk_file_chooser_dialog_new(title.c_str(), parent_of(parent),
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        std::optional<std::string> chosen;
        if (m_framework.run_dialog(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
            // The name is null when the choice has no local path; otherwise it is a fresh string
            // that must be freed here.
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget))) {
                chosen = name;
                g_free(name);
            }
        }
        gtk_widget_destroy(widget);
        return chosen;
    });
    return answer.value_or(std::nullopt);
}

std::optional<std::string> GtkDialogs::pick_save_path(SaveDialog const& dialog) {
    auto answer = m_framework.on_main_and_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
        GtkWidget* widget = gtk_file_chooser_dialog_new(dialog.title.c_str(), parent_of(dialog.parent),
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(widget);
        // The chooser asks before accepting the name of an existing file; the download handling
        // relies on this when it allows overwriting.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!dialog.folder.empty())
            gtk_file_chooser_set_current_folder(chooser, dialog.folder.c_str());
        // This only fills in the name field, so the file need not exist yet.
        gtk_file_chooser_set_current_name(chooser, dialog.name.c_str());
        std::optional<std::string> chosen;
        if (m_framework.run_dialog(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = name;
                g_free(name);
            }
        }
        gtk_widget_destroy(widget);
        return chosen;
    });
    return answer.value_or(std::nullopt);
}

std::expected<void, WindowError> GtkOpener::open_address(std::string const& address) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error))
        return std::unexpected(WindowError::because(GErrorText::take(error)));
    return {};
}

std::expected<void, WindowError> GtkOpener::open_path(std::string const& path) {
    GError* error = nullptr;
    char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr)
        return std::unexpected(WindowError::because(GErrorText::take(error)));
    // The address is copied into a string for the call, so the URI can be freed right after.
    auto opened = open_address(uri);
    g_free(uri);
    return opened;
}

std::expected<void, WindowError> GtkOpener::reveal(std::string const& path) {
    // For "/home/u/x.txt" this opens "/home/u". A bare "x.txt" has an empty parent, which
    // open_path reports as an error.
    return open_path(std::filesystem::path(path).parent_path().string());
}

} // namespace corvane::platform::gtk
