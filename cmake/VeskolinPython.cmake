# Finds one CPython interpreter per supported version by running candidates.
#
# veskolin_find_python(<major.minor>) reads the cache variable
# VESKOLIN_PYTHON_<major>_<minor>: when it names an interpreter, only that one is
# tried; when it is empty, the pyenv installs and then the PATH names are. A
# candidate counts only if it runs and reports that version and its headers are
# installed: pyenv shims, for one, exist on PATH but fail unless a version is
# selected. On success it sets, in the caller's scope:
#   VESKOLIN_PY<tag>_EXECUTABLE, _INCLUDE_DIR, _EXT_SUFFIX, _PLATLIB
# where <tag> is e.g. 310. A version that cannot be found stops the configure.

set(_VESKOLIN_PROBE_CODE [=[
import sys, sysconfig
print("%d.%d" % sys.version_info[:2])
print(sysconfig.get_path("include"))
print(sysconfig.get_config_var("EXT_SUFFIX"))
print(sysconfig.get_path("platlib"))
]=])

# Runs <candidate>; on a match sets <out_var> to the probe's lines as a list,
# else to "" and <why_var> to the reason.
function(_veskolin_probe candidate version out_var why_var)
  set(${out_var} "" PARENT_SCOPE)
  execute_process(
    COMMAND "${candidate}" -c "${_VESKOLIN_PROBE_CODE}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_QUIET
    TIMEOUT 30)
  if(NOT rc EQUAL 0)
    set(${why_var} "does not run (${rc})" PARENT_SCOPE)
    return()
  endif()
  string(STRIP "${out}" out)
  string(REPLACE "\n" ";" lines "${out}")
  list(LENGTH lines count)
  if(NOT count EQUAL 4)
    set(${why_var} "printed an unexpected probe result" PARENT_SCOPE)
    return()
  endif()
  list(GET lines 0 found_version)
  list(GET lines 1 include_dir)
  if(NOT found_version STREQUAL version)
    set(${why_var} "is ${found_version}" PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS "${include_dir}/Python.h")
    set(${why_var} "has no Python.h in ${include_dir}" PARENT_SCOPE)
    return()
  endif()
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

function(veskolin_find_python version)
  string(REPLACE "." "_" var_suffix "${version}")
  string(REPLACE "." "" tag "${version}")
  set(var "VESKOLIN_PYTHON_${var_suffix}")
  set(${var} "" CACHE FILEPATH
      "CPython ${version} interpreter to build for (empty: search pyenv installs, then PATH)")

  set(candidates "")
  if(${var})
    set(candidates "${${var}}")
  else()
    # pyenv's root: $PYENV_ROOT, else what `pyenv root` says, else ~/.pyenv.
    set(pyenv_roots "")
    if(NOT "$ENV{PYENV_ROOT}" STREQUAL "")
      list(APPEND pyenv_roots "$ENV{PYENV_ROOT}")
    endif()
    find_program(VESKOLIN_PYENV pyenv DOC "pyenv, asked for its root when PYENV_ROOT is unset")
    mark_as_advanced(VESKOLIN_PYENV)
    if(VESKOLIN_PYENV)
      execute_process(COMMAND "${VESKOLIN_PYENV}" root
                      OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE rc ERROR_QUIET TIMEOUT 30)
      if(rc EQUAL 0 AND NOT root STREQUAL "")
        list(APPEND pyenv_roots "${root}")
      endif()
    endif()
    if(NOT "$ENV{HOME}" STREQUAL "")
      list(APPEND pyenv_roots "$ENV{HOME}/.pyenv")
    endif()
    list(REMOVE_DUPLICATES pyenv_roots)
    foreach(pyenv_root IN LISTS pyenv_roots)
      file(GLOB pyenv_found "${pyenv_root}/versions/${version}.*/bin/python${version}")
      # Newest patch release first.
      list(SORT pyenv_found COMPARE NATURAL ORDER DESCENDING)
      list(APPEND candidates ${pyenv_found})
    endforeach()
    string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
    foreach(name "python${version}" python3 python)
      foreach(dir IN LISTS path_dirs)
        if(NOT dir STREQUAL "" AND EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
          list(APPEND candidates "${dir}/${name}")
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES candidates)
  endif()

  set(tried "")
  foreach(candidate IN LISTS candidates)
    _veskolin_probe("${candidate}" "${version}" lines why)
    if(lines)
      list(GET lines 1 include_dir)
      list(GET lines 2 ext_suffix)
      list(GET lines 3 platlib)
      set(VESKOLIN_PY${tag}_EXECUTABLE "${candidate}" PARENT_SCOPE)
      set(VESKOLIN_PY${tag}_INCLUDE_DIR "${include_dir}" PARENT_SCOPE)
      set(VESKOLIN_PY${tag}_EXT_SUFFIX "${ext_suffix}" PARENT_SCOPE)
      set(VESKOLIN_PY${tag}_PLATLIB "${platlib}" PARENT_SCOPE)
      message(STATUS "CPython ${version}: ${candidate} (${ext_suffix})")
      return()
    endif()
    string(APPEND tried "\n  ${candidate}: ${why}")
  endforeach()

  if(NOT tried)
    set(tried "\n  (no candidate found)")
  endif()
  if(${var})
    set(hint "${var} is set to an interpreter that is not a usable CPython ${version}")
  else()
    set(hint "no usable CPython ${version} among the pyenv installs (${pyenv_roots}) or on PATH")
  endif()
  message(FATAL_ERROR
    "CPython ${version} not found: ${hint}. "
    "Set -D${var}=/path/to/python${version} (an interpreter with its headers). Tried:${tried}")
endfunction()
