/*
 * Checks the QR code functions at three outputs: the module matrix, the block-character text for a
 * terminal, and the PNG picture, raw or as a data URL. The matrix tests compare sizes and a few
 * fixed modules with what the QR standard demands. The terminal and PNG tests then take QRModules
 * as their reference: each decodes the rendered output with a small reader of its own and compares
 * it module by module. Text too long for a QR code must come back as an error or a readable
 * message.
 */
#include "hub/core/qr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "base/text/encoding.h"
#include "base/text/text.h"

namespace tessary::core {
namespace {

// The two error-correction bits of the format information next to the
// top-left finder, after the format mask: both dark means level L.
bool levelIsL(const QRMatrix& m) { return m.at(kQuietZone + 0, kQuietZone + 8) && m.at(kQuietZone + 1, kQuietZone + 8); }

TEST(QRModules, SizeQuietZoneAndLevel) {
  struct Case {
    const char* name;
    std::string text;
    int modules;  // side of the code without the quiet zone
  };
  // A code of version v has 17 + 4v modules a side, so 21, 25 and 53 are versions 1, 2 and 9.
  const Case cases[] = {
      // Short enough that a boosted level would fit: it must stay L.
      {"one letter", "a", 21},
      {"alphanumeric", "HELLO WORLD", 21},
      // 17 bytes is version 1's whole capacity at L (at M it needs version 2).
      {"full version 1 at L", "abcdefghijklmnopq", 21},
      {"one byte more", "abcdefghijklmnopqr", 25},
      {"pairing link", "https://app.example/corvane/open/#pair?fp=ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"
                       "&hub=abcdefghijklmnop&key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
                       "&lan=https%3A%2F%2F192.168.1.20%3A8899&relay=https%3A%2F%2Frelay.example&v=1",
       53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = QRModules(c.text);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->size, c.modules + 2 * kQuietZone);
    ASSERT_EQ(m->dark.size(), size_t(m->size) * m->size);
    // Each pass checks one depth k of all four margins at position i: left, right, top and bottom
    // columns or rows, corners included.
    for (int i = 0; i < m->size; ++i) {
      for (int k = 0; k < kQuietZone; ++k) {
        EXPECT_FALSE(m->at(i, k) || m->at(i, m->size - 1 - k) || m->at(k, i) || m->at(m->size - 1 - k, i))
            << "quiet zone dark at " << i << "," << k;
      }
    }
    // The top-left finder begins right inside the quiet zone.
    EXPECT_TRUE(m->at(kQuietZone, kQuietZone));
    // The finder is a 7 by 7 square: dark border (0 and 6), light ring (1), dark 3 by 3 centre
    // (3).
    EXPECT_TRUE(m->at(kQuietZone + 6, kQuietZone + 6));
    EXPECT_FALSE(m->at(kQuietZone + 1, kQuietZone + 1));
    EXPECT_TRUE(m->at(kQuietZone + 3, kQuietZone + 3));
    EXPECT_TRUE(levelIsL(*m));
  }
}

TEST(QRModules, TextThatCannotBeEncoded) {
  // Even the largest code, version 40 at L, holds only 2953 bytes. QRModules reports that as an
  // error, while QRTerminal returns text for printing with the same message inside.
  auto m = QRModules(std::string(3000, 'x'));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("Data length"), std::string::npos) << m.error().message();
  EXPECT_EQ(QRTerminal(std::string(3000, 'x')), "(QR unavailable: " + m.error().message() + ")");
}

TEST(QRModules, TextWithNulKeepsEveryByte) {
  // Cut at the NUL it would fit version 1; whole, it needs version 2.
  std::string text = std::string("a\0", 2) + std::string(17, 'b');
  // The explicit length 2 keeps the NUL in the string, giving 2 + 17 = 19 bytes against version
  // 1's 17.
  auto m = QRModules(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 25 + 2 * kQuietZone);
}

// Reads the terminal text back into modules: two rows per line.
std::vector<std::vector<bool>> fromTerminal(const std::string& text, int& width) {
  std::vector<std::vector<bool>> rows;
  width = -1;
  for (const auto& line : base::split(text, "\n")) {
    if (line.empty()) continue;
    std::vector<bool> upper, lower;
    // A space is one byte but each block character is three in UTF-8, so i advances by bytes while
    // upper and lower grow by one module.
    for (size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
      } else if (line.compare(i, 3, "█") == 0) {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else {
        ADD_FAILURE() << "unexpected byte in line: " << line;
        return rows;
      }
    }
    // The first non-empty line sets the width and later ones must match it; -1 remains if there
    // was none.
    if (width < 0) width = static_cast<int>(upper.size());
    EXPECT_EQ(static_cast<int>(upper.size()), width);
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST(QRTerminal, TwoRowsPerLine) {
  const std::string texts[] = {"HELLO WORLD", "abcdefghijklmnopqr"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto m = must(QRModules(t));
    std::string out = QRTerminal(t);
    ASSERT_TRUE(base::endsWith(out, "\n"));
    int width = 0;
    auto rows = fromTerminal(out, width);
    EXPECT_EQ(width, m.size);
    // 29 modules give 15 lines and so 30 rows; 33 give 17 lines and 34 rows.
    ASSERT_EQ(rows.size(), size_t((m.size + 1) / 2) * 2);  // ceil(size / 2) lines
    for (int y = 0; y < int(rows.size()); ++y) {
      for (int x = 0; x < m.size; ++x) {
        // The test of y comes first so that at() is not asked for the row past the matrix.
        bool want = y < m.size && m.at(x, y);  // the missing last row is light
        ASSERT_EQ(rows[y][x], want) << "module " << x << "," << y;
      }
    }
  }
}

struct Gray {
  int width = 0, height = 0;
  std::vector<png_byte> pixels;
  int at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// Reads a PNG through libpng's simplified interface as one gray byte per pixel, rows packed
// without padding. If the header can't be read, the result stays 0 by 0, which stops the caller at
// its size check before it reads a pixel.
Gray decodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Gray g;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return g;
  }
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  image.format = PNG_FORMAT_GRAY;
  g.width = int(image.width);
  g.height = int(image.height);
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG read: " << image.message;
  }
  return g;
}

TEST(QRPNG, DecodesToTheAskedSizeWithTheModules) {
  struct Case {
    int asked;
    int want;  // the picture's side
  };
  // 29 modules with the quiet zone: a smaller size gives one pixel a module.
  const Case cases[] = {{512, 512}, {29, 29}, {30, 30}, {10, 29}, {0, 29}};
  auto m = must(QRModules("HELLO WORLD"));
  ASSERT_EQ(m.size, 29);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto png = QRPNGBytes("HELLO WORLD", c.asked);
    ASSERT_TRUE(png) << png.error().message();
    Gray g = decodePNG(*png);
    ASSERT_EQ(g.width, c.want);
    ASSERT_EQ(g.height, c.want);
    // For 512, scale is 512 / 29 = 17, the code covers 493 pixels and offset is 19 / 2 = 9. Module
    // 0 is then sampled at 9 + 8 = 17, the middle of its square.
    int scale = c.want / m.size;
    int offset = (c.want - m.size * scale) / 2;
    for (int y = 0; y < m.size; ++y) {
      for (int x = 0; x < m.size; ++x) {
        int px = offset + x * scale + scale / 2, py = offset + y * scale + scale / 2;
        ASSERT_EQ(g.at(px, py), m.at(x, y) ? 0 : 255) << "module " << x << "," << y;
      }
    }
    // Opposite corners lie in the quiet zone or the leftover border, so both must be white.
    EXPECT_EQ(g.at(0, 0), 255);
    EXPECT_EQ(g.at(c.want - 1, c.want - 1), 255);
  }
}

TEST(QRPNG, DataURL) {
  auto url = QRPNG("HELLO WORLD", 64);
  ASSERT_TRUE(url);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(base::startsWith(*url, prefix));
  std::string b64 = url->substr(prefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);  // padded
  // A failed decode becomes an empty string, which can't equal the PNG bytes. The comparison also
  // needs two calls with the same input to give identical bytes.
  EXPECT_EQ(base::base64Decode(b64).value_or(""), must(QRPNGBytes("HELLO WORLD", 64)));
  EXPECT_FALSE(QRPNG(std::string(3000, 'x'), 512));
}

}  // namespace
}  // namespace tessary::core
