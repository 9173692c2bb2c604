#pragma once
// The live web page laid over the main window's reader pane: which addresses it may show,
// how the interface's rectangle becomes the window's, and the address it shows now.

#include <optional>
#include <string>
#include <string_view>

#include "quilo/base/mutex.hpp"
#include "quilo/shell/backend.hpp"

namespace quilo::desktop {

inline constexpr std::string_view kWebEmbedLabel = "web-embed";

// The address last shown in the embedded page, normalised; emptied when the page closes.
struct WebEmbed {
  base::Mutex<std::optional<std::string>> shown;
};

// blob, data and about always; http and https unless the host is this computer or an
// address of a private, link-local or unspecified range (written as an address; no name
// is resolved); every other scheme never.
bool is_embeddable_address(std::string_view scheme, std::optional<std::string_view> host);
// The same for a whole address text; false when it does not parse.
bool is_embeddable_url(std::string_view url);

// The page's rectangle in the interface's CSS pixels, as the main window's logical
// rectangle: scaled by the interface's zoom (its device pixel ratio over the window's
// scale factor, 0.25 to 5, exactly 1 within 0.01), never left of or above the window, at
// least one pixel large. Fails with "The main window is gone." without a main window.
[[nodiscard]] std::expected<shell::LogicalBounds, std::string> embed_bounds(const shell::ShellBackend& shell,
                                                                            double x, double y, double width,
                                                                            double height,
                                                                            std::optional<double> dpr);

}  // namespace quilo::desktop
