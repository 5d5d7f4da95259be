# cmake -DROOT=<source dir> -DPACKAGES=<a,b,…> -DLAYERS=<a,b,…> -P check_layout.cmake
#
# The include-order checks of configuring, run again by every build: a new
# include that points the wrong way needs no change to a CMakeLists.txt, so
# configuring alone would not see it in an incremental build.
include(${CMAKE_CURRENT_LIST_DIR}/include_order.cmake)
string(REPLACE "," ";" PACKAGES "${PACKAGES}")
string(REPLACE "," ";" LAYERS "${LAYERS}")
foreach(pkg IN LISTS PACKAGES)
  travolen_check_include_order(${ROOT}/internal/${pkg} "internal/" ${pkg} ${PACKAGES})
endforeach()
foreach(folder IN LISTS LAYERS)
  travolen_check_include_order(${ROOT}/internal/module/${folder} "internal/module/" ${folder}
                               ${LAYERS})
endforeach()
