// Where the running build's checkout and build folder are, for test and benchmark files
// (included into each of them by the build). The paths live in one small file generated per
// build folder: as compile definitions they would differ from clone to clone, and every test
// file of a fresh clone would miss the compiler cache.
#pragma once

namespace corlith::test {
const char* sourceDir();
const char* binaryDir();
}  // namespace corlith::test

#define CORLITH_SOURCE_DIR (::corlith::test::sourceDir())
#define CORLITH_BINARY_DIR (::corlith::test::binaryDir())
