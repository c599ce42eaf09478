# Shared build rules of the runtime.

set(Z9_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(Z9_WERROR)
  list(APPEND Z9_WARNINGS -Werror)
endif()

# REAL and LREAL arithmetic rounds after every operation, also where the
# interpreter runs a multiply and the add that reads it in one step: no
# fused multiply-add (which GCC would otherwise form on targets that have it).
add_compile_options(-ffp-contract=off)

if(Z9_SANITIZE)
  set(Z9_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(Z9_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Every function and object in a section of its own, with the coverage
    # counters bound to their function's section: the fuzz targets drop
    # what they can't reach at link (fuzz/CMakeLists.txt), counters with it.
    list(APPEND Z9_SAN_FLAGS -fsanitize=fuzzer-no-link -ffunction-sections -fdata-sections)
  endif()
  add_compile_options(${Z9_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(Z9_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# z9_subsystem(NAME): a static library of every *.cpp below the current
# folder, except test sources and executable mains (*_main.cpp).
function(z9_subsystem name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main|_fuzz|_bench)\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(z9_${name} STATIC ${srcs})
  target_include_directories(z9_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(z9_${name} PRIVATE ${Z9_WARNINGS})
  target_link_libraries(z9_${name} PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  set_property(GLOBAL APPEND PROPERTY Z9_LIBS z9_${name})
endfunction()

# z9::all links every subsystem library as one group, so that the kernel can
# call the entry points of later subsystems and they can call back into it.
function(z9_finish_libraries)
  get_property(libs GLOBAL PROPERTY Z9_LIBS)
  list(JOIN libs "," joined)
  add_library(z9_all INTERFACE)
  target_link_libraries(z9_all INTERFACE "$<LINK_GROUP:RESCAN,${joined}>")
  target_include_directories(z9_all INTERFACE ${PROJECT_SOURCE_DIR})
  add_library(z9::all ALIAS z9_all)
endfunction()
