#pragma once
// Native dialogs. They block the calling thread until the person answers; call them from a
// thread that holds no shared lock.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/error.hpp"

namespace corvane::platform {

class Window;

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    MessageKind kind = MessageKind::Info;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // one to three labels
    Window* parent = nullptr;          // none: no parent window
};

// Where to save a file: the dialog opens in `folder` with `name` filled in.
struct SaveDialog {
    std::string title;
    std::string name;
    std::string folder;
    Window* parent = nullptr;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The label of the button pressed; none when the dialog was dismissed otherwise.
    [[nodiscard]] virtual std::optional<std::string> ask(MessageDialog const& dialog) = 0;
    // The folder chosen; none when the person cancelled.
    [[nodiscard]] virtual std::optional<std::string> pick_folder(std::string const& title, Window* parent) = 0;
    // The path of the file to write; none when the person cancelled.
    [[nodiscard]] virtual std::optional<std::string> pick_save_path(SaveDialog const& dialog) = 0;
};

} // namespace corvane::platform
