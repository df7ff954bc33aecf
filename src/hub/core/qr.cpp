/*
 * Encodes text as a QR module matrix and draws that matrix as a PNG or as console text. Both
 * drawings start from QRModules, which builds the quiet zone into the matrix, so they treat the
 * border as ordinary light modules. Errors pass up as results through the PNG functions, while
 * withQR and QRTerminal turn them into an empty picture or a readable message.
 */
#include "hub/core/qr.h"

#include <exception>

#include <png.h>
#include <qrcodegen.hpp>

#include "base/text/encoding.h"

namespace tessary::core {

base::Result<QRMatrix> QRModules(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  try {
    std::vector<QrSegment> segs;
    // makeSegments takes a C string and would stop at the first NUL, so text containing one is
    // encoded as raw bytes.
    if (text.find('\0') != std::string_view::npos) {
      segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    } else {
      // The copy supplies the terminating NUL that a string_view does not promise.
      segs = QrSegment::makeSegments(std::string(text).c_str());
    }
    // No boost of the level: the code stays at L even when a higher one fits.
    QrCode code = QrCode::encodeSegments(segs, QrCode::Ecc::LOW, QrCode::MIN_VERSION,
                                         QrCode::MAX_VERSION, -1, false);
    QRMatrix m;
    // The smallest code has 21 modules a side, which gives 29 here; the largest has 177, which
    // gives 185.
    m.size = code.getSize() + 2 * kQuietZone;
    m.dark.assign(static_cast<size_t>(m.size) * m.size, false);
    for (int y = 0; y < code.getSize(); ++y) {
      for (int x = 0; x < code.getSize(); ++x) {
        m.dark[static_cast<size_t>(y + kQuietZone) * m.size + x + kQuietZone] = code.getModule(x, y);
      }
    }
    return m;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<std::string> QRPNGBytes(std::string_view text, int size) {
  QRMatrix m = TRY(QRModules(text));
  if (size < m.size) size = m.size;
  // Modules get a whole number of pixels, so their edges stay sharp, and the remainder becomes
  // extra margin. For 384 pixels and 29 modules the scale is 13, the drawing 377 wide and the
  // offset 3, which leaves 3 pixels on the left and 4 on the right.
  int scale = size / m.size;
  int offset = (size - m.size * scale) / 2;

  std::vector<png_byte> pixels(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < m.size; ++y) {
    for (int x = 0; x < m.size; ++x) {
      if (!m.at(x, y)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        png_byte* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * size];
        std::fill_n(row + offset + x * scale, scale, png_byte{0});
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t len = 0;
  // With a null buffer this call only works out the size needed; the second one writes the
  // picture.
  if (!png_image_write_to_memory(&image, nullptr, &len, 0, pixels.data(), 0, nullptr)) {
    return base::fail(std::string("png: ") + image.message);
  }
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &len, 0, pixels.data(), 0, nullptr)) {
    return base::fail(std::string("png: ") + image.message);
  }
  // The second call sets len to the bytes really written, which may be fewer than were reserved.
  out.resize(len);
  png_image_free(&image);
  return out;
}

base::Result<std::string> QRPNG(const std::string& text, int size) {
  return "data:image/png;base64," + base::base64Encode(TRY(QRPNGBytes(text, size)));
}

std::string QRTerminal(const std::string& text) {
  auto m = QRModules(text);
  if (!m) return "(QR unavailable: " + m.error().message() + ")";
  std::string out;
  // The side is always odd, so the last line has no lower row and counts it as light: 29 rows give
  // 15 lines.
  for (int y = 0; y < m->size; y += 2) {
    for (int x = 0; x < m->size; ++x) {
      bool upper = m->at(x, y);
      bool lower = y + 1 < m->size && m->at(x, y + 1);
      out += upper && lower ? "█" : upper ? "▀" : lower ? "▄" : " ";
    }
    out += '\n';
  }
  return out;
}

base::ordered_json withQR(const std::string& url, int size) {
  auto png = QRPNG(url, size);
  base::ordered_json j = base::ordered_json::object();
  j["url"] = url;
  j["png"] = png ? *png : "";
  return j;
}

}  // namespace tessary::core
