#include "model/shared_text.hpp"
#include "model/sole_holder.hpp"

#include <ostream>

namespace corvane {

SharedText::SharedText(std::string text) {
    if (!text.empty()) m_text = std::make_shared<std::string>(std::move(text));
}

std::string& SharedText::edit() {
    if (!m_text) m_text = std::make_shared<std::string>();
    else if (m_text.use_count() != 1) {
        // The copy keeps the room the text had: a text that grows goes on growing in place.
        auto own = std::make_shared<std::string>();
        own->reserve(m_text->capacity());
        own->append(*m_text);
        m_text = std::move(own);
    }
    else order_after_other_holders(m_text);  // the last other copy may have let go on another thread
    return *m_text;
}

std::string const& SharedText::empty_text() noexcept {
    static std::string const empty;
    return empty;
}

std::ostream& operator<<(std::ostream& out, SharedText const& text) { return out << text.str(); }

}  // namespace corvane
