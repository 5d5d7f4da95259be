# travolen_check_include_order(<dir> <prefix> <self> <order...>)
#
# Fails the configuration when a source or header below <dir> (tests and test
# helpers aside) includes "<prefix><name>/..." for a <name> that is neither
# <self> nor before it in <order>. Run for the packages of internal/ and for
# the folders of internal/module, so that an include pointing the wrong way
# fails at once instead of quietly making a cycle. Every file is read, listed
# in a target or not, so a new header cannot slip past.
function(travolen_check_include_order dir prefix self)
  set(order ${ARGN})
  list(FIND order ${self} self_at)
  if(self_at EQUAL -1)
    message(FATAL_ERROR "${dir}: `${self}` is not in its dependency order (${order})")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*.cpp ${dir}/*.h)
  list(FILTER files EXCLUDE REGEX "_test(_[a-z_]+)?\\.(cpp|h)$|/test[a-z_]*\\.(cpp|h)$")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^#include \"${prefix}")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^#include \"${prefix}([a-z]+)/")
        message(FATAL_ERROR "${file}: ${line}: not a header of a folder of ${prefix}")
      endif()
      list(FIND order ${CMAKE_MATCH_1} used_at)
      if(used_at EQUAL -1 OR used_at GREATER self_at)
        message(FATAL_ERROR "${file}: ${line}: `${CMAKE_MATCH_1}` does not come before "
                            "`${self}` in the dependency order (${order})")
      endif()
    endforeach()
  endforeach()
endfunction()
