#pragma once
// The application's windows as the core may drive them.

#include <string>

#include "foundation/result.hpp"
#include "foundation/strong_alias.hpp"

namespace kelno {

// The label that names a window ("main", "rag", …); the page picks its view by it.
using WindowLabel = StrongAlias<struct WindowLabelTag, std::string>;

// A window on the application's page; the page picks its view by the label.
struct WindowSpec {
    WindowLabel label;
    std::string title;
    int width = 800, height = 600;      // inner size in logical pixels
    int min_width = 0, min_height = 0;  // minimum inner size; 0: none
    bool maximized = false;             // created maximized
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Creates the window `spec.label` on the application's page. When a
    // window with that label is open already, it is shown and asked for the
    // keyboard focus instead (a minimised one stays minimised). Callable from
    // any thread; returns once the GUI thread has done it. The error is the
    // shell's text.
    virtual Status open_window(const WindowSpec& spec) = 0;
    // Ends the application with `code`. Callable from any thread.
    virtual void quit(int code) = 0;
};

}  // namespace kelno
