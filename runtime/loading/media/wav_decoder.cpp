/*
 * Reads a whole WAV file into memory and turns its samples into interleaved floats. decodeWAVFile
 * checks the container, walks the chunks until it finds the audio data, validates the format and
 * then calls readSample once per sample. A file that is not WAV is matched against other audio
 * signatures, so the error can tell unsupported audio from no audio.
 */
#include "runtime/loading/media/wav_decoder.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "runtime/loading/user_input_error.h"

namespace corlith {

namespace {

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Assembling values byte by byte makes them independent of the host's byte order and of the
// pointer's alignment.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

bool startsWith(const std::vector<uint8_t>& bytes, size_t at, std::string_view tag) {
  // The length test comes first, so a short file gives false instead of a read past the end.
  return bytes.size() >= at + tag.size() &&
         std::memcmp(bytes.data() + at, tag.data(), tag.size()) == 0;
}

// Audio containers that hold audio we do not decode; anything else unknown holds none we see.
std::optional<std::string> otherAudioContainer(const std::vector<uint8_t>& b) {
  if (startsWith(b, 0, "fLaC")) return "FLAC";
  if (startsWith(b, 0, "OggS")) return "Ogg";
  // An MPEG frame without an ID3 tag starts with eleven set bits: 0xFF, then a byte such as 0xFB,
  // where 0xFB & 0xE0 is 0xE0.
  if (startsWith(b, 0, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0))
    return "MPEG audio";
  if (startsWith(b, 0, "FORM") && (startsWith(b, 8, "AIFF") || startsWith(b, 8, "AIFC")))
    return "AIFF";
  if (startsWith(b, 0, "caff")) return "CAF";
  // The type follows a four-byte box size, hence offset 4.
  if (startsWith(b, 4, "ftyp")) return "MPEG-4";
  return std::nullopt;
}

struct Format {
  uint16_t tag = 0;
  int channels = 0;
  uint32_t sampleRate = 0;
  int blockAlign = 0;
  int bitsPerSample = 0;
};

// Relies on decodeWAVFile having checked the tag and width: a float that is not 32 bits wide is
// read as 64, and the default case below as 32-bit PCM.
float readSample(const uint8_t* p, const Format& f) {
  if (f.tag == kFormatFloat) {
    if (f.bitsPerSample == 32) {
      uint32_t bits = le32(p);
      float v;
      std::memcpy(&v, &bits, 4);
      return v;
    }
    uint64_t bits = le64(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return static_cast<float>(v);
  }
  switch (f.bitsPerSample) {
    case 8:
      // 8-bit WAV samples are unsigned with silence at 128: 0 becomes -1, and 255 becomes about
      // 0.992.
      return (float(p[0]) - 128.0f) / 128.0f;
    case 16:
      return float(int16_t(le16(p))) / 32768.0f;
    case 24: {
      // Placing the three bytes at the top and shifting back down extends the sign: bytes 00 00 80
      // form 0x80000000, which shifts to -8388608 and gives -1.
      int32_t v =
          int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
      return float(v) / 8388608.0f;
    }
    default:
      // Divides in double because a float cannot hold every 32-bit integer exactly.
      return float(double(int32_t(le32(p))) / 2147483648.0);
  }
}

}  // namespace

DecodedAudio decodeWAVFile(const std::filesystem::path& url) {
  std::ifstream in(url, std::ios::binary);
  if (!in) throw MediaFileError::cannotOpen(url);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) throw MediaFileError::cannotOpen(url);

  bool riff = startsWith(bytes, 0, "RIFF") || startsWith(bytes, 0, "RF64");
  if (!riff || !startsWith(bytes, 8, "WAVE")) {
    if (auto other = otherAudioContainer(bytes)) {
      throw MediaFileError::unsupportedFormat(url, *other + " audio is not read, only WAV");
    }
    throw UserInputError::noAudioData(url);
  }

  std::optional<Format> format;
  std::optional<uint64_t> rf64DataSize;
  size_t dataOffset = 0;
  std::optional<uint64_t> dataSize;
  // Chunks start after the 12 bytes of container tag, size and "WAVE".
  size_t at = 12;
  while (at + 8 <= bytes.size() && !dataSize) {
    const uint8_t* chunk = bytes.data() + at;
    // Held in 64 bits, since an RF64 data size can exceed 32 bits.
    uint64_t size = le32(chunk + 4);
    size_t body = at + 8;
    size_t left = bytes.size() - body;
    if (startsWith(bytes, at, "ds64") && size >= 24 && left >= 24) {
      // The 64-bit data size follows the 64-bit container size. It takes effect only if this chunk
      // comes before "data", where the walk ends.
      rf64DataSize = le64(bytes.data() + body + 8);
    } else if (startsWith(bytes, at, "fmt ") && size >= 16 && left >= 16) {
      const uint8_t* p = bytes.data() + body;
      Format f;
      f.tag = le16(p);
      f.channels = le16(p + 2);
      f.sampleRate = le32(p + 4);
      f.blockAlign = le16(p + 12);
      f.bitsPerSample = le16(p + 14);
      // The extensible header names its real encoding in the sub-format's first two bytes.
      if (f.tag == kFormatExtensible && size >= 40 && left >= 40) f.tag = le16(p + 24);
      format = f;
    } else if (startsWith(bytes, at, "data")) {
      dataOffset = body;
      // This value marks a size that is not stored here: the RF64 size is used if known, otherwise
      // the rest of the file.
      if (size == 0xFFFFFFFFu) size = rf64DataSize.value_or(left);
      dataSize = size;
      break;
    }
    // Chunks are padded to even length: a body of 3 bytes is followed by one pad byte. A size past
    // the end simply ends the loop.
    at = body + size + (size & 1);
  }
  // The format chunk must come before the data, because the walk does not continue past it.
  if (!format || !dataSize) throw UserInputError::noAudioData(url);

  const Format& f = *format;
  bool pcm = f.tag == kFormatPCM && (f.bitsPerSample == 8 || f.bitsPerSample == 16 ||
                                     f.bitsPerSample == 24 || f.bitsPerSample == 32);
  bool fl = f.tag == kFormatFloat && (f.bitsPerSample == 32 || f.bitsPerSample == 64);
  if (!pcm && !fl) {
    throw MediaFileError::unsupportedFormat(url, "WAV encoding " + std::to_string(f.tag) +
                                                     " with " + std::to_string(f.bitsPerSample) +
                                                     " bits per sample");
  }
  int bytesPerSample = f.bitsPerSample / 8;
  // Samples must be tightly packed, since the read loop steps by bytesPerSample alone: 2 channels
  // of 16 bits need a blockAlign of 4. This also rules out a zero divisor below.
  if (f.channels < 1 || f.sampleRate == 0 || f.blockAlign != f.channels * bytesPerSample) {
    throw MediaFileError::unsupportedFormat(url, "malformed WAV format header");
  }
  size_t available = bytes.size() - dataOffset;
  // A truncated file is refused, not shortened, which also bounds the read loop.
  if (*dataSize > available) throw UserInputError::unableToLoad(url);

  DecodedAudio out;
  out.sampleRate = f.sampleRate;
  out.channels = f.channels;
  size_t frames = size_t(*dataSize) / size_t(f.blockAlign);  // a partial last frame is dropped
  out.samples.resize(frames * size_t(f.channels));
  const uint8_t* p = bytes.data() + dataOffset;
  for (size_t i = 0; i < out.samples.size(); ++i, p += bytesPerSample)
    out.samples[i] = readSample(p, f);
  return out;
}

}  // namespace corlith
