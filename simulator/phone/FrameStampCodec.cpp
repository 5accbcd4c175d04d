/*
 * Writes a frame's number and time into the picture as a grid of black and white blocks, and reads
 * them back from raw pixels. draw and read both take their geometry from blockSize, so a picture
 * must be read at a size that gives the same block as when it was drawn. A sync row and a checksum
 * let read refuse pictures that carry no intact stamp.
 */
#include "FrameStampCodec.h"

#include <algorithm>
#include <array>

#include <QImage>
#include <QPainter>
#include <QRect>

#include "PhoneRenderer.h"

namespace phonesim {

namespace {

// Alternating bits, white first, which an evenly coloured corner cannot produce.
constexpr std::uint16_t syncRow = 0xAAAA;

std::uint16_t crc16(const std::array<std::uint64_t, 2>& words) {
  // CRC-16/CCITT-FALSE over the two words, big-endian.
  std::uint16_t crc = 0xFFFF;
  // Bytes are taken by shifting from the top, so the result does not depend on the machine's byte
  // order.
  for (const std::uint64_t word : words) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      crc ^= static_cast<std::uint16_t>(((word >> shift) & 0xFF) << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
      }
    }
  }
  return crc;
}

// The ten rows of sixteen bits, top to bottom.
std::array<std::uint16_t, FrameStampCodec::rows> encode(const FrameStamp& stamp) {
  std::array<std::uint16_t, FrameStampCodec::rows> grid{};
  grid[0] = syncRow;
  // The highest 16 bits go first: frame number 0x12345 puts 0x0001 in row 3 and 0x2345 in row 4.
  for (int i = 0; i < 4; ++i) {
    grid[1 + i] = static_cast<std::uint16_t>(stamp.frameNumber >> (48 - 16 * i));
    grid[5 + i] = static_cast<std::uint16_t>(stamp.stampNs >> (48 - 16 * i));
  }
  grid[9] = crc16({stamp.frameNumber, stamp.stampNs});
  return grid;
}

}  // namespace

int FrameStampCodec::blockSize(int width, int height) {
  // Rounded down to an even number, then held between 4 and 16: a short side of 390 gives 9, then
  // 8. A result of 0 means the grid does not fit, and then draw paints nothing and read finds
  // nothing.
  const int block = std::clamp(std::min(width, height) / 40 / 2 * 2, 4, 16);
  if (columns * block > width || rows * block > height) return 0;
  return block;
}

void FrameStampCodec::draw(QImage& image, const FrameStamp& stamp) {
  const int block = blockSize(image.width(), image.height());
  if (block == 0) return;
  const auto grid = encode(stamp);
  const int top = image.height() - rows * block;
  // Taken before painting, since painting changes the image's key and drewOver needs the earlier
  // one.
  const qint64 before = image.cacheKey();
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < columns; ++column) {
        const bool one = (grid[row] >> (columns - 1 - column)) & 1;
        painter.fillRect(column * block, top + row * block, block, block, one ? Qt::white : Qt::black);
      }
    }
  }
  PhoneRenderer::drewOver(before, image, QRect(0, top, columns * block, rows * block));
}

std::optional<FrameStamp> FrameStampCodec::read(const std::uint8_t* bgra, int width, int height,
                                                int stride) {
  if (bgra == nullptr || width <= 0 || height <= 0 || stride < width * 4) return std::nullopt;
  const int block = blockSize(width, height);
  if (block == 0) return std::nullopt;
  const int top = height - rows * block;
  // Average the middle half of each block, away from edges that coding smears.
  const int inset = block / 4;
  std::array<std::uint16_t, rows> grid{};
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      long sum = 0;
      long count = 0;
      // With a block of 8 the inset is 2, so 4 × 4 pixels are summed over three colour channels
      // and count reaches 48.
      for (int y = top + row * block + inset; y < top + (row + 1) * block - inset; ++y) {
        const std::uint8_t* line = bgra + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = column * block + inset; x < (column + 1) * block - inset; ++x) {
          const std::uint8_t* pixel = line + x * 4;
          sum += pixel[0] + pixel[1] + pixel[2];
          count += 3;
        }
      }
      // Compares the mean with 128 without dividing. The smallest block, 4, still leaves 2 × 2
      // pixels, so count is never 0.
      if (sum >= 128 * count) grid[row] = static_cast<std::uint16_t>(grid[row] | (1u << (columns - 1 - column)));
    }
  }
  if (grid[0] != syncRow) return std::nullopt;
  FrameStamp stamp;
  for (int i = 0; i < 4; ++i) {
    stamp.frameNumber = (stamp.frameNumber << 16) | grid[1 + i];
    stamp.stampNs = (stamp.stampNs << 16) | grid[5 + i];
  }
  // One misread block in the numbers or in the checksum row ends here, so the caller gets no stamp
  // instead of a wrong one.
  if (grid[9] != crc16({stamp.frameNumber, stamp.stampNs})) return std::nullopt;
  return stamp;
}

}  // namespace phonesim
