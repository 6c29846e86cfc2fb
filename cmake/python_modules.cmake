# The two Python extension modules, their stubs and, in a wheel build, their install
# rules. VELMORA_BUILD_MODULES: ON requires Python and nanobind (a wheel build sets it),
# AUTO builds the modules when both are found and says so when not, OFF skips them.

if(VELMORA_BUILD_MODULES STREQUAL "AUTO")
  set(velmora_modules_required OFF)
elseif(VELMORA_BUILD_MODULES)
  set(velmora_modules_required ON)
else()
  return()
endif()

# The interpreter first, then its headers: FindPython given an interpreter without
# headers fails with a page of errors from inside itself, so they are looked for here.
find_package(Python 3.10 QUIET COMPONENTS Interpreter)
if(NOT Python_Interpreter_FOUND)
  if(NOT velmora_modules_required)
    message(STATUS "velmora: Python modules skipped: no Python 3.10 or later")
    return()
  endif()
  velmora_missing("Python 3.10 or later" "python3-dev (apt-get install python3-dev)")
endif()
set(velmora_python_headers "${Python_INCLUDE_DIR}")
if(NOT velmora_python_headers)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_paths()['include'])"
    OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE velmora_python_headers)
endif()
if(NOT EXISTS "${velmora_python_headers}/Python.h")
  if(NOT velmora_modules_required)
    message(STATUS "velmora: Python modules skipped: no headers for ${Python_EXECUTABLE}")
    return()
  endif()
  set(version ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR})
  velmora_missing("the headers of Python ${version} (${Python_EXECUTABLE})"
                  "python${version}-dev (apt-get install python${version}-dev)")
endif()
find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT
  RESULT_VARIABLE nanobind_missing ERROR_QUIET)
if(nanobind_missing)
  if(NOT velmora_modules_required)
    message(STATUS "velmora: Python modules skipped: nanobind is not installed for ${Python_EXECUTABLE}")
    return()
  endif()
  velmora_missing("nanobind for ${Python_EXECUTABLE}" "nanobind with pip (pip install nanobind==2.9.2)")
endif()
find_package(nanobind CONFIG REQUIRED)

# The modules make the arrays their reads return through NumPy's C API. The headers of the
# NumPy that builds the module serve every NumPy it runs with from 1.25 on: the module
# asks only for that version's functions.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
  OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE velmora_numpy_headers
  RESULT_VARIABLE numpy_missing ERROR_QUIET)
if(numpy_missing OR NOT EXISTS "${velmora_numpy_headers}/numpy/arrayobject.h")
  if(NOT velmora_modules_required)
    message(STATUS "velmora: Python modules skipped: NumPy is not installed for ${Python_EXECUTABLE}")
    return()
  endif()
  velmora_missing("NumPy for ${Python_EXECUTABLE}" "numpy with pip (pip install numpy)")
endif()

foreach(module velmora_py pixelswap)
  file(GLOB ${module}_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/${module}/*.cpp)
  # Both modules make and seal NumPy arrays through NumPy's C API, each with its own copy.
  list(APPEND ${module}_SOURCES ${PROJECT_SOURCE_DIR}/python/velmora_py/numpy_arrays.cpp)
  list(REMOVE_DUPLICATES ${module}_SOURCES)
  # Each module keeps its own nanobind state (NB_DOMAIN). With a shared one, the
  # exception translators installed by whichever module loaded first translate the
  # other module's exceptions too: they rethrow them in their own module's private
  # run time, with its copies of the type information and its records pointing at
  # the other module's pool. That balances only because nanobind happens to hold a
  # reference of its own until translation ends; if the last reference ever went
  # there, the release would reach the wrong pool. Separate states keep every
  # exception inside the module that threw it.
  # NOMINSIZE: optimised for speed, not size (nanobind's default of -Os turns the frame
  # copies into inline string moves, far slower than the C library's memcpy).
  nanobind_add_module(${module} NOMINSIZE NB_DOMAIN ${module} ${${module}_SOURCES})
  target_link_libraries(${module} PRIVATE velmora_headers)
  # The modules' __version__: the project's, as the wheel's metadata has it.
  target_compile_definitions(${module} PRIVATE VELMORA_VERSION="${PROJECT_VERSION}")
  target_include_directories(${module} SYSTEM PRIVATE "${velmora_numpy_headers}")
  # nanobind's library target hands its headers and Python's to the module as plain
  # include directories; as system ones, their warnings stay out of ours.
  get_target_property(module_libraries ${module} LINK_LIBRARIES)
  foreach(library ${module_libraries})
    if(library MATCHES "^nanobind" AND TARGET ${library} AND NOT CMAKE_VERSION VERSION_LESS 3.25)
      set_property(TARGET ${library} PROPERTY SYSTEM ON)
    endif()
    # nanobind's bound-method call copies zero arguments from a null array
    # (memcpy(dst, nullptr, 0)) whenever a method is called through a bound method
    # object without arguments, as `with` does for __enter__; harmless, but the
    # undefined-behaviour checker stops on it. Its own sources skip that one check.
    if(library MATCHES "^nanobind" AND TARGET ${library} AND VELMORA_SANITIZE MATCHES "undefined")
      target_compile_options(${library} PRIVATE -fno-sanitize=nonnull-attribute)
    endif()
  endforeach()
  velmora_use_exception_pool(${module})
  target_link_options(${module} PRIVATE
    "LINKER:-Bsymbolic"
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/throwslab/module.map")
  set_property(TARGET ${module} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/throwslab/module.map)
  velmora_warnings(${module})
  # At -O3 GCC inlines nanobind's std::optional argument casters far enough to lose
  # track of their engaged flag and reports the value as maybe uninitialized.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${module} PRIVATE -Wno-maybe-uninitialized)
  endif()

  # Stubs come from the built module itself, so they can never drift from it. pixelswap
  # imports velmora_py: both must be built first, or the stub generator finds an
  # installed velmora_py instead and sorts its import among the third-party ones.
  nanobind_add_stub(${module}_stub
    MODULE ${module}
    OUTPUT ${module}-stubs/__init__.pyi
    PYTHON_PATH $<TARGET_FILE_DIR:${module}>
    PATTERN_FILE ${PROJECT_SOURCE_DIR}/python/${module}/stubs.pattern
    DEPENDS velmora_py pixelswap)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${module}-stubs/py.typed "")

  # The modules sit at the top of a wheel; a plain `cmake --install` of a C++ build
  # installs the C++ package only.
  if(SKBUILD)
    install(TARGETS ${module} LIBRARY DESTINATION .)
    install(FILES
      ${CMAKE_CURRENT_BINARY_DIR}/${module}-stubs/__init__.pyi
      ${CMAKE_CURRENT_BINARY_DIR}/${module}-stubs/py.typed
      DESTINATION ${module}-stubs)
  endif()
endforeach()
