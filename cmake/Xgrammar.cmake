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

# A string schema with minLength or maxLength compiles to a character class that lets raw control
# characters through, so guided output could be JSON no reader accepts. We compile a copy whose
# class also excludes U+0000-U+001F, as xgrammar's unbounded strings already do.
set(_xg_converter "${CORLITH_XGRAMMAR_DIR}/cpp/json_schema_converter.cc")
file(READ "${_xg_converter}" _xg_text)
set(_xg_bounded_class [=[string_spec.pattern = "[^\"\\\\\\r\\n]";]=])
string(FIND "${_xg_text}" "${_xg_bounded_class}" _xg_at)
if(_xg_at EQUAL -1)
  message(FATAL_ERROR "xgrammar's bounded-string character class was not found in ${_xg_converter}")
endif()
string(REPLACE "${_xg_bounded_class}" [=[string_spec.pattern = "[^\\0-\\x1f\"\\\\\\r\\n]";]=] _xg_text "${_xg_text}")
set(_xg_patched "${CMAKE_BINARY_DIR}/xgrammar/json_schema_converter.cc")
file(WRITE "${_xg_patched}.tmp" "${_xg_text}")
file(COPY_FILE "${_xg_patched}.tmp" "${_xg_patched}" ONLY_IF_DIFFERENT)
list(REMOVE_ITEM XGRAMMAR_SOURCES "${_xg_converter}")
list(APPEND XGRAMMAR_SOURCES "${_xg_patched}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_xg_converter}")

add_library(xgrammar STATIC ${XGRAMMAR_SOURCES})
target_include_directories(xgrammar PRIVATE "${CORLITH_XGRAMMAR_DIR}/cpp")
set_target_properties(xgrammar PROPERTIES CXX_STANDARD 17 POSITION_INDEPENDENT_CODE ON)
target_include_directories(xgrammar SYSTEM PUBLIC "${CORLITH_XGRAMMAR_DIR}/include")
target_include_directories(xgrammar SYSTEM PUBLIC
  "${CORLITH_XGRAMMAR_DIR}/3rdparty/picojson" "${CORLITH_XGRAMMAR_DIR}/3rdparty/dlpack/include")
target_compile_definitions(xgrammar PUBLIC XGRAMMAR_ENABLE_CPPTRACE=0 XGRAMMAR_ENABLE_INTERNAL_CHECK=0)
# Third-party code: its warnings are not ours to fix.
target_compile_options(xgrammar PRIVATE -w)
target_link_libraries(xgrammar PUBLIC Threads::Threads)
