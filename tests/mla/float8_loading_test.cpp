// 8-bit float tensors through weight loading: "F8_E4M3" arrives decoded (every one of the 256
// codes), a flavour that cannot be decoded is a load error, never a tensor of raw bytes.
#include <gtest/gtest.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cmath>

#include "runtime/loading/load.h"
#include "runtime/loading/weight_loading_error.h"
#include "runtime/nn/float8.h"
#include "support/model_folder.h"

namespace corlith {
namespace {

namespace mx = mlx::core;

// E4M3 ("fn"): bias 7, subnormals at exponent 0, no infinities, S.1111.111 is NaN.
float e4m3(uint8_t code) {
  // The top bit is the sign, the next four the exponent and the low three the mantissa. Code 0x3C
  // has exponent 7 and mantissa 4, which gives (1 + 4/8) * 2^0 = 1.5.
  const int sign = code >> 7, exponent = (code >> 3) & 0xF, mantissa = code & 0x7;
  if (exponent == 0xF && mantissa == 0x7) return NAN;
  // Exponent 0 has no implicit leading 1: code 0x01 is 1/8 * 2^-6 = 2^-9.
  float magnitude = exponent == 0 ? std::ldexp(mantissa / 8.0f, -6)
                                  : std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
  return sign ? -magnitude : magnitude;
}

void writeSingleTensor(const std::filesystem::path& file, const std::string& dtype,
                       const std::string& bytes) {
  // With one byte per element, the byte count serves both as the length of the one-dimensional
  // shape and as the end offset of the data.
  std::string header = "{\"codes\":{\"dtype\":\"" + dtype + "\",\"shape\":[" +
                       std::to_string(bytes.size()) + "],\"data_offsets\":[0," +
                       std::to_string(bytes.size()) + "]}}";
  test_support::writeRawFile(file, header.size(), header, bytes);
}

TEST(Float8Loading, E4M3TensorsArriveDecoded) {
  test_support::ScratchFolder scratch;
  std::string bytes;
  // Each byte's position equals its code, so decoded element n is the value of code n.
  for (int code = 0; code < 256; ++code) bytes.push_back(static_cast<char>(code));
  writeSingleTensor(scratch / "f8.safetensors", "F8_E4M3", bytes);
  auto loaded = loadWeightArrays({scratch / "f8.safetensors"});
  auto codes = loaded.weights.at("codes");
  // bfloat16 holds each E4M3 value exactly, as it has more mantissa bits and a wider exponent
  // range. The comparison below can therefore be exact.
  EXPECT_EQ(codes.dtype(), mx::bfloat16);
  auto decoded = mx::astype(codes, mx::float32);
  mx::eval(decoded);
  for (int code = 0; code < 256; ++code) {
    float expected = e4m3(static_cast<uint8_t>(code)), actual = decoded.data<float>()[code];
    // NaN is unequal to itself, so codes 0x7F and 0xFF need a check of their own.
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(actual)) << code;
    else
      EXPECT_EQ(actual, expected) << "code " << code;
  }
  // Plain bytes stay bytes.
  writeSingleTensor(scratch / "u8.safetensors", "U8", bytes);
  // The bytes are the same as before and only the dtype tag differs, so decoding has to depend on
  // the tag.
  EXPECT_EQ(loadWeightArrays({scratch / "u8.safetensors"}).weights.at("codes").dtype(), mx::uint8);
}

TEST(Float8Loading, E5M2IsRefused) {
  test_support::ScratchFolder scratch;
  writeSingleTensor(scratch / "e5m2.safetensors", "F8_E5M2", std::string(4, '\x3c'));
  try {
    loadWeightArrays({scratch / "e5m2.safetensors"});
    ADD_FAILURE() << "raw E5M2 bytes loaded";
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.caseName(), "unreadableFile");
    // The message has to name both the tensor and its stored type, so a user can tell which entry
    // stopped the load.
    EXPECT_NE(e.message().find("codes is stored as F8_E5M2"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace corlith
