// QR codes at the lowest error-correction level (L): the module matrix with
// its quiet zone, a PNG picture of it and a text form for a console. Pure
// functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sys/result.h"
#include "base/text/json.h"

namespace tessary::core {

// Light modules on every side of the code.
inline constexpr int kQuietZone = 4;

// The code's modules with the quiet zone, row by row: `size` is the side of
// the code plus 2 * kQuietZone.
struct QRMatrix {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// A text too long for any QR code gives the encoder's error.
[[nodiscard]] base::Result<QRMatrix> QRModules(std::string_view text);

// A square grey-scale PNG `size` pixels wide (at least one pixel a module),
// the code centred on a light ground.
[[nodiscard]] base::Result<std::string> QRPNGBytes(std::string_view text, int size);
// The same picture as "data:image/png;base64,<padded base64>".
[[nodiscard]] base::Result<std::string> QRPNG(const std::string& text, int size);

// {"url": the text, "png": its QR code of `size` pixels, empty when it
// cannot be drawn}: what the window and the desk show for a link.
base::ordered_json withQR(const std::string& url, int size);

// Two module rows per line: "█" both dark, "▀" upper only, "▄" lower only,
// a blank both light; each line ends with "\n". When the text cannot be
// encoded: "(QR unavailable: <error>)".
std::string QRTerminal(const std::string& text);

}  // namespace tessary::core
