# xgrammar's C++ core from its pinned source distribution (scripts/setup.sh unpacks it). We build
# the library ourselves rather than through its CMakeLists: that one forces -Werror and -flto,
# which our compilers and ccache do not need. Python bindings and its tests are not built.
set(CORLITH_XGRAMMAR_DIR "$ENV{HOME}/.cache/corlith/xgrammar-0.1.30" CACHE PATH
    "Unpacked xgrammar 0.1.30 source distribution")
if(DEFINED ENV{CORLITH_CACHE_DIR} AND NOT EXISTS "${CORLITH_XGRAMMAR_DIR}/cpp")
  set(CORLITH_XGRAMMAR_DIR "$ENV{CORLITH_CACHE_DIR}/xgrammar-0.1.30" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${CORLITH_XGRAMMAR_DIR}/cpp/grammar_matcher.cc")
  message(FATAL_ERROR "xgrammar sources not found in ${CORLITH_XGRAMMAR_DIR}: run scripts/setup.sh")
endif()

file(GLOB XGRAMMAR_SOURCES "${CORLITH_XGRAMMAR_DIR}/cpp/*.cc" "${CORLITH_XGRAMMAR_DIR}/cpp/support/*.cc")
add_library(xgrammar STATIC ${XGRAMMAR_SOURCES})
set_target_properties(xgrammar PROPERTIES CXX_STANDARD 17 POSITION_INDEPENDENT_CODE ON)
target_include_directories(xgrammar PUBLIC "${CORLITH_XGRAMMAR_DIR}/include")
target_include_directories(xgrammar SYSTEM PUBLIC
  "${CORLITH_XGRAMMAR_DIR}/3rdparty/picojson" "${CORLITH_XGRAMMAR_DIR}/3rdparty/dlpack/include")
target_compile_definitions(xgrammar PUBLIC XGRAMMAR_ENABLE_CPPTRACE=0 XGRAMMAR_ENABLE_INTERNAL_CHECK=0)
# Third-party code: its warnings are not ours to fix.
target_compile_options(xgrammar PRIVATE -w)
target_link_libraries(xgrammar PUBLIC Threads::Threads)
