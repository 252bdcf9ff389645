# Finds the four OpenCV modules the program uses (core, imgproc, imgcodecs,
# videoio) without pulling in highgui or the meta package. Defines the
# imported target PelmorOpenCV::OpenCV.
#
# Debian ships the module headers under /usr/include/opencv4 but a CMake
# config only with the full meta package, so look the pieces up directly and
# fall back to find_package(OpenCV) where a full config exists.

find_path(PelmorOpenCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
foreach(module core imgproc imgcodecs videoio)
  find_library(PelmorOpenCV_${module}_LIBRARY NAMES opencv_${module})
endforeach()

if(PelmorOpenCV_INCLUDE_DIR AND PelmorOpenCV_core_LIBRARY AND PelmorOpenCV_imgproc_LIBRARY
   AND PelmorOpenCV_imgcodecs_LIBRARY AND PelmorOpenCV_videoio_LIBRARY)
  set(PelmorOpenCV_FOUND TRUE)
  if(NOT TARGET PelmorOpenCV::OpenCV)
    add_library(PelmorOpenCV::OpenCV INTERFACE IMPORTED)
    set_target_properties(PelmorOpenCV::OpenCV PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${PelmorOpenCV_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${PelmorOpenCV_videoio_LIBRARY};${PelmorOpenCV_imgcodecs_LIBRARY};${PelmorOpenCV_imgproc_LIBRARY};${PelmorOpenCV_core_LIBRARY}")
  endif()
else()
  find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs videoio)
  if(OpenCV_FOUND)
    set(PelmorOpenCV_FOUND TRUE)
    if(NOT TARGET PelmorOpenCV::OpenCV)
      add_library(PelmorOpenCV::OpenCV INTERFACE IMPORTED)
      set_target_properties(PelmorOpenCV::OpenCV PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}"
        INTERFACE_LINK_LIBRARIES "opencv_core;opencv_imgproc;opencv_imgcodecs;opencv_videoio")
    endif()
  endif()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PelmorOpenCV REQUIRED_VARS PelmorOpenCV_FOUND)
