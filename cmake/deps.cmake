# Outside libraries as imported targets named dep::<name>. In the static
# build the archives are found (CMAKE_FIND_LIBRARY_SUFFIXES is .a there).
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)

function(travolen_dep name)
  cmake_parse_arguments(D "" "" "LIBS;INCLUDES;DEPS" ${ARGN})
  set(paths)
  foreach(lib IN LISTS D_LIBS)
    find_library(TRAVOLEN_LIB_${lib} NAMES ${lib} REQUIRED)
    list(APPEND paths ${TRAVOLEN_LIB_${lib}})
  endforeach()
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(dep::${name} INTERFACE ${paths} ${D_DEPS})
  if(D_INCLUDES)
    target_include_directories(dep::${name} SYSTEM INTERFACE ${D_INCLUDES})
  endif()
endfunction()

travolen_dep(ssl DEPS OpenSSL::SSL OpenSSL::Crypto ${CMAKE_DL_LIBS} Threads::Threads)
travolen_dep(zlib DEPS ZLIB::ZLIB)
travolen_dep(boost_json DEPS Boost::json)
# The compiled parts live in deps/ (asio_beast_impl, fmt_impl).
travolen_dep(beast DEPS Boost::boost asio_beast_impl dep::ssl Threads::Threads)
travolen_dep(fmt DEPS fmt_impl)
travolen_dep(re2 LIBS re2 DEPS Threads::Threads)
travolen_dep(cares LIBS cares)
travolen_dep(yaml LIBS yaml-cpp)
# Looked up rather than named, so that a cross build takes its sysroot's copy.
find_path(TRAVOLEN_NL_INCLUDE netlink/netlink.h PATH_SUFFIXES libnl3 REQUIRED)
travolen_dep(nl LIBS nl-route-3 nl-genl-3 nl-3 INCLUDES ${TRAVOLEN_NL_INCLUDE} DEPS Threads::Threads)
travolen_dep(bpf LIBS bpf elf zstd DEPS ZLIB::ZLIB)
