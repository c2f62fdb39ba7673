// Shared by the guided generation tests: a small schema the constraints are built from.
#pragma once

namespace corlith::test_guided {

// An object whose one required key "a" holds a string.
inline constexpr const char* kSchemaA =
    R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})";

}  // namespace corlith::test_guided
