// Writes the application's embedded images as PNG files for the desktop's icon theme:
// export_icons DIR writes DIR/32.png (the window image) and DIR/128.png, DIR/256.png,
// DIR/512.png (the tray image, scaled down). The pictures live in the program image only, so
// installing reads them from there rather than keeping a second copy in the tree.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/context.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// Nearest-neighbour scaling is exact for the square, single-colour pictures we carry and keeps
// any future picture's hard edges.
Bytes scaled_rows(const corvane::context::Image& img, int side) {
  Bytes rows;
  rows.reserve(static_cast<std::size_t>(side) * (side * 4 + 1));
  for (int y = 0; y < side; ++y) {
    rows.push_back(0);  // filter: none
    const int sy = y * img.height / side;
    for (int x = 0; x < side; ++x) {
      const int sx = x * img.width / side;
      const auto* px = img.rgba.data() + (static_cast<std::size_t>(sy) * img.width + sx) * 4;
      rows.insert(rows.end(), px, px + 4);
    }
  }
  return rows;
}

bool write_png(const std::filesystem::path& path, const corvane::context::Image& img, int side) {
  const Bytes rows = scaled_rows(img, side);
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  Bytes packed(packed_size);
  if (compress2(packed.data(), &packed_size, rows.data(), static_cast<uLong>(rows.size()), 9) != Z_OK) return false;
  packed.resize(packed_size);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put_u32(header, static_cast<std::uint32_t>(side));
  put_u32(header, static_cast<std::uint32_t>(side));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: export_icons DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "export_icons: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // The images need no page: an empty asset table is enough to build the context.
  static const corvane::assets::EmbeddedAssets no_assets{};
  const auto ctx = corvane::context::build_context(no_assets);
  struct Size {
    int side;
    const corvane::context::Image* source;
  };
  const Size sizes[] = {{32, &ctx.window_icon}, {128, &ctx.tray_icon}, {256, &ctx.tray_icon}, {512, &ctx.tray_icon}};
  for (const auto& s : sizes) {
    const auto path = dir / (std::to_string(s.side) + ".png");
    if (!write_png(path, *s.source, s.side)) {
      std::fprintf(stderr, "export_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
