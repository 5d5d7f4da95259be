# The usage-analytics credentials are settings of the build: cache entries
# compiled into one small generated source file in the build tree, so that the
# values stay out of the source tree and off every compiler command line. All
# empty (the default) means a program without telemetry.
set(TRAVOLEN_TELEMETRY_TOKEN "" CACHE STRING "Project token of the usage-analytics service")
set(TRAVOLEN_TELEMETRY_TOKEN_PREFIX "" CACHE STRING "Four-character vendor prefix of that token")
set(TRAVOLEN_TELEMETRY_BASE_URL "" CACHE STRING "Base URL of the usage-analytics service (https, no path)")
set(TRAVOLEN_TELEMETRY_SALT "" CACHE STRING "Salt of the device-id hash (19 letters and colons, ending in a colon)")

# "0x61, 0x62, " for "ab": the values go into the source as bytes, so no
# quoting rule of C++ can bend them.
function(_travolen_bytes out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# travolen_telemetry_settings(<target> <token> <prefix> <base url> <salt>):
# an object library defining telemetry::Builtin() with these values. A
# program links exactly one of them.
function(travolen_telemetry_settings target token prefix base_url salt)
  _travolen_bytes(TOKEN_BYTES "${token}")
  _travolen_bytes(PREFIX_BYTES "${prefix}")
  _travolen_bytes(BASE_URL_BYTES "${base_url}")
  _travolen_bytes(SALT_BYTES "${salt}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/telemetry_settings.cpp.in" "${out}" @ONLY)
  add_library(${target} OBJECT "${out}")
endfunction()
