# travolen_check_include_order(<dir> <prefix> <self> <order...>)
#
# Fails when a source or header below <dir> (tests and test helpers aside)
# includes "<prefix><name>/..." for a <name> that is neither <self> nor before
# it in <order>. Run for the packages of internal/ and for the folders of
# internal/module, so that an include pointing the wrong way fails at once
# instead of quietly making a cycle. Every file is read, listed in a target or
# not, so a new header cannot slip past; and every form of include is seen:
# quotes or angle brackets, space after the "#" or before the name, and a
# path relative to the including file, which is resolved before it is judged.
#
# Configuring runs it, and so does every build (cmake/check_layout.cmake), so
# an incremental build sees a new include as well.
function(travolen_check_include_order dir prefix self)
  set(order ${ARGN})
  list(FIND order ${self} self_at)
  if(self_at EQUAL -1)
    message(FATAL_ERROR "${dir}: `${self}` is not in its dependency order (${order})")
  endif()
  # The prefix names a folder of the source tree ("internal/" or
  # "internal/module/"); relative includes are judged by where they land.
  string(FIND "${dir}/" "/${prefix}" at REVERSE)
  if(at EQUAL -1)
    message(FATAL_ERROR "${dir} does not lie below a folder ${prefix}")
  endif()
  string(SUBSTRING "${dir}" 0 ${at} root)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/*.cpp ${dir}/*.h)
  # Tests may reach up (they link everything); only files whose names say so
  # are tests: <name>_test.cpp, <name>_test.h and <name>_test_<part>.cpp.
  list(FILTER files EXCLUDE REGEX "_test(_[a-z0-9_]+)?\\.(cpp|h)$")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    get_filename_component(file_dir ${file} DIRECTORY)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
        continue()
      endif()
      set(included "${CMAKE_MATCH_1}")
      if(included MATCHES "^\\.\\.?/")
        get_filename_component(target "${file_dir}/${included}" ABSOLUTE)
        string(LENGTH "${root}/" root_len)
        string(SUBSTRING "${target}" 0 ${root_len} head)
        if(NOT head STREQUAL "${root}/")
          continue()
        endif()
        string(SUBSTRING "${target}" ${root_len} -1 included)
      endif()
      string(LENGTH "${prefix}" prefix_len)
      string(SUBSTRING "${included}" 0 ${prefix_len} head)
      if(NOT head STREQUAL prefix)
        continue()
      endif()
      if(NOT included MATCHES "^${prefix}([a-z]+)/")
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

# travolen_check_link_order(<target> <self> <suffix> <order...>)
#
# Fails when <target> links <name><suffix> for a <name> of <order> that is not
# before <self>: a library reached through a link is as much a dependency as
# a header, whichever keyword of the build names it.
function(travolen_check_link_order target self prefix suffix)
  set(order ${ARGN})
  list(FIND order ${self} self_at)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(link IN LISTS links interface)
    if(NOT link MATCHES "^${prefix}([a-z]+)${suffix}$")
      continue()
    endif()
    list(FIND order ${CMAKE_MATCH_1} used_at)
    if(used_at EQUAL -1)
      continue()
    endif()
    if(NOT used_at LESS self_at)
      message(FATAL_ERROR "${target} links ${link}: `${CMAKE_MATCH_1}` does not come before "
                          "`${self}` in the dependency order (${order})")
    endif()
  endforeach()
endfunction()
