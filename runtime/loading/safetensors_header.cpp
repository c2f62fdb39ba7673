/*
 * Reads a safetensors header for two purposes: listing tensors in data order, and checking a file
 * before its data is loaded. Both paths read the length, bound it against the file size, read that
 * many bytes, parse them as JSON and walk the entries with the same small helpers. They differ in
 * how they fail: the listing returns an absent value, while the validation throws a
 * WeightLoadingError that names the file and the reason.
 */
#include "runtime/loading/safetensors_header.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "platform/io/bounded_file.h"
#include "platform/json/json.h"
#include "runtime/loading/weight_loading_error.h"

namespace corlith {

namespace fs = std::filesystem;

namespace {

std::optional<uint64_t> readLength(io::BoundedFile& in) {
  std::string b = in.read(8);
  if (b.size() != 8) return std::nullopt;
  uint64_t n = 0;
  // Goes from the last byte to the first because the lowest byte is stored first: 02 01 and six
  // zeros give 0x0102, or 258. The unsigned cast keeps a byte of 0x80 or more from sign-extending
  // over the higher bits.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(b[i]);
  return n;
}

// Callers bound n against the file size first, since the whole header is read into one string.
std::optional<std::string> readHeader(io::BoundedFile& in, uint64_t n) {
  std::string text = in.read(static_cast<size_t>(n));
  if (static_cast<uint64_t>(text.size()) != n) return std::nullopt;
  return text;
}

std::optional<int64_t> integerOf(const JSONValue& v) {
  if (v.isInt()) return v.asInt();
  // Accepts whole numbers that were parsed as doubles, such as 16.0. The limits lie just inside
  // the int64_t range (about 9.22e18), so the cast is always defined; NaN fails the comparisons.
  if (v.isDouble() && v.isWholeNumber() && v.asDouble() >= -9.2e18 && v.asDouble() <= 9.2e18)
    return static_cast<int64_t>(v.asDouble());
  return std::nullopt;
}

// The data offsets of an entry, when they are two integers with end not below begin.
std::optional<std::pair<int64_t, int64_t>> offsetsOf(const JSONValue& entry) {
  if (!entry.isObject()) return std::nullopt;
  const JSONValue* offsets = entry.find("data_offsets");
  if (!offsets || !offsets->isArray() || offsets->size() != 2) return std::nullopt;
  auto begin = integerOf((*offsets)[size_t(0)]);
  auto end = integerOf((*offsets)[size_t(1)]);
  // Equal offsets are valid and describe an empty tensor. A negative begin is not refused here;
  // validateSafetensorsFile tests for it separately.
  if (!begin || !end || *end < *begin) return std::nullopt;
  return std::make_pair(*begin, *end);
}

// Bytes per element, built once on first use. The lookup is case-sensitive, and a dtype not listed
// here makes validation fail, so a new element type has to be added to this table.
const std::unordered_map<std::string, int>& elementSizes() {
  static const std::unordered_map<std::string, int> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},   {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"U16", 2},
      {"I16", 2},  {"F16", 2}, {"BF16", 2}, {"U32", 4},     {"I32", 4},     {"F32", 4},
      {"U64", 8},  {"I64", 8}, {"F64", 8},  {"C64", 8}};
  return sizes;
}

}  // namespace

std::optional<std::vector<SafetensorSpan>> safetensorSpansInFileOrder(const fs::path& file) {
  std::optional<io::BoundedFile> opened;
  try {
    opened.emplace(file);
  } catch (const io::FileReadError&) {
    return std::nullopt;
  }
  io::BoundedFile& in = *opened;
  auto n = readLength(in);
  if (!n || *n < 1 || *n > kMaxPlannedHeaderLength) return std::nullopt;
  // A length past the end of the file is refused before anything that size is allocated.
  if (*n > in.size() - 8) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = readHeader(in, *n);
  } catch (const io::FileReadError&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  JSONValue header;
  try {
    header = parseJSON(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!header.isObject()) return std::nullopt;
  // begin is kept only for sorting; the returned spans carry just name and byte count.
  struct Record {
    std::string name;
    int64_t begin, count;
  };
  std::vector<Record> records;
  for (const auto& [name, entry] : header.asObject()) {
    if (name == "__metadata__") continue;
    auto offsets = offsetsOf(entry);
    if (!offsets) return std::nullopt;
    records.push_back({name, offsets->first, offsets->second - offsets->first});
  }
  // Entries at [16, 24] and [0, 16] come out as 16 bytes, then 8. Stable, so tensors with the same
  // begin keep the order in which the header object yields them.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.begin < b.begin; });
  std::vector<SafetensorSpan> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back({std::move(r.name), r.count});
  return out;
}

std::unordered_map<std::string, std::string> validateSafetensorsFile(const fs::path& file) {
  const std::string path = file.string();
  // Only builds the error; each caller throws it.
  auto bad = [&](const std::string& reason) {
    return WeightLoadingError::malformedSafetensors(path, reason);
  };
  // Opened only when it is a regular file, so a FIFO or device never blocks MLX's reader
  // behind this check either.
  std::optional<io::BoundedFile> opened;
  std::optional<uint64_t> n;
  std::optional<std::string> text;
  try {
    opened.emplace(file);
    n = readLength(*opened);
    if (!n) throw bad("shorter than its 8-byte header length");
    // Two bytes is the shortest JSON object, "{}". Eight bytes were already read, so the
    // subtraction doesn't wrap; a 10-byte file with length 2 passes and has no data section.
    if (*n < 2 || *n > opened->size() - 8)
      throw bad("header length " + std::to_string(*n) + " does not fit the file");
    text = readHeader(*opened, *n);
  } catch (const io::FileReadError& e) {
    throw WeightLoadingError::unreadableFile(path, e.message());
  }
  const uint64_t fileSize = opened->size();
  if (!text) throw bad("truncated header");
  JSONValue header;
  try {
    header = parseJSON(*text);
  } catch (const std::exception& e) {
    throw bad(std::string("header is not JSON: ") + e.what());
  }
  if (!header.isObject()) throw bad("header is not a JSON object");
  // Can't wrap, because the length was checked against the file size above. A 1000-byte file with
  // a 200-byte header leaves 792 bytes, the limit for every end offset.
  const uint64_t dataSize = fileSize - 8 - *n;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  std::unordered_map<std::string, std::string> dtypes;
  for (const auto& [name, entry] : header.asObject()) {
    if (name == "__metadata__") {
      // A null __metadata__ counts as absent.
      if (entry.isNull()) continue;
      if (!entry.isObject()) throw bad("__metadata__ is not an object");
      for (const auto& [key, value] : entry.asObject())
        if (!value.isString()) throw bad("__metadata__ value of " + key + " is not text");
      continue;
    }
    if (!entry.isObject()) throw bad("entry " + name + " is not an object");
    const JSONValue* dtype = entry.find("dtype");
    if (!dtype || !dtype->isString()) throw bad("entry " + name + " has no dtype");
    auto size = elementSizes().find(dtype->asString());
    if (size == elementSizes().end())
      throw bad("entry " + name + " has unknown dtype " + dtype->asString());
    const JSONValue* shape = entry.find("shape");
    if (!shape || !shape->isArray()) throw bad("entry " + name + " has no shape");
    // Byte count of dtype x shape, saturating so a huge shape can't overflow.
    // A zero extent empties the tensor whatever the rest; a product that wrapped (to 0 or
    // anything else) is no size at all.
    uint64_t bytes = static_cast<uint64_t>(size->second);
    bool saturated = false, empty = false;
    for (const auto& d : shape->asArray()) {
      auto dim = integerOf(d);
      if (!dim || *dim < 0) throw bad("entry " + name + " has an invalid shape");
      if (*dim == 0) empty = true;
      // F32 with shape [2, 3] gives 4 * 2 * 3 = 24. After an overflow bytes holds a wrapped value,
      // so multiplying stops, but the loop goes on: later extents must still be checked for
      // validity and may be zero.
      if (!saturated && __builtin_mul_overflow(bytes, static_cast<uint64_t>(*dim), &bytes))
        saturated = true;
    }
    if (empty) {
      bytes = 0;
      saturated = false;
    }
    auto offsets = offsetsOf(entry);
    // With begin at least 0 and end not below it, the unsigned casts that follow keep their
    // values.
    if (!offsets || offsets->first < 0) throw bad("entry " + name + " has invalid data_offsets");
    if (static_cast<uint64_t>(offsets->second) > dataSize)
      throw bad("entry " + name + " ends past the end of the file");
    // The flag is tested before the span comparison because a wrapped product could happen to
    // equal the span.
    if (saturated || bytes > dataSize) throw bad("entry " + name + " is larger than the file");
    if (static_cast<uint64_t>(offsets->second - offsets->first) != bytes)
      throw bad("entry " + name + " spans " + std::to_string(offsets->second - offsets->first) +
                " bytes but its dtype and shape need " + std::to_string(bytes));
    ranges.push_back(*offsets);
    dtypes.emplace(name, dtype->asString());
  }
  // Pairs sort by begin, then end, so comparing neighbours is enough. An empty [8, 8] lands before
  // [8, 16] and passes; [0, 16] followed by [8, 24] throws. Gaps between tensors are accepted.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) throw bad("tensor data overlaps");
  return dtypes;
}

}  // namespace corlith
