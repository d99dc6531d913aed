# The hardening a Debian package build gives by default, so that a plain configure with no
# flags from the caller makes the same binary: fortified libc calls, stack protector and
# stack clash probes, x86 control-flow protection, PIE, read-only relocations bound at start.
# -DTARVEX_HARDEN=OFF turns all of it off, for a caller who brings flags of their own.

include(CheckCXXCompilerFlag)

set(tarvex_optimised_configs Release RelWithDebInfo MinSizeRel)

# Every library here is static and ends up in an executable, so -fPIE (not -fPIC) is enough,
# and it keeps calls inside the program free of interposition.
set(tarvex_harden_flags -fPIE -fstack-protector-strong -fstack-clash-protection)
# The CET instructions exist on x86 only; ARM compilers reject the flag.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  list(APPEND tarvex_harden_flags -fcf-protection)
endif()
foreach(flag ${tarvex_harden_flags})
  string(MAKE_C_IDENTIFIER "tarvex_has${flag}" tarvex_flag_ok)
  check_cxx_compiler_flag(${flag} ${tarvex_flag_ok})
  if(${tarvex_flag_ok})
    add_compile_options(${flag})
  else()
    message(WARNING "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} has no ${flag}")
  endif()
endforeach()

add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie> LINKER:-z,relro LINKER:-z,now)

# The checked libc calls need the optimiser's object sizes, and glibc warns (an error under
# TARVEX_WERROR) without it, so only optimised trees get them. The sanitizers check the same
# accesses better and do not see calls that go through the checked variants. Such a tree is
# the one with every hardening of a package build, which the packaging tests check.
set(tarvex_hardened OFF)
if(NOT TARVEX_SANITIZE AND NOT TARVEX_FUZZ AND CMAKE_BUILD_TYPE IN_LIST tarvex_optimised_configs)
  set(tarvex_hardened ON)
  # A level the caller's flags already choose stays; -U first, as some compilers define one.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" tarvex_build_type)
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tarvex_build_type}}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
endif()
