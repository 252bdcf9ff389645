# Finds the OpenCV modules without pulling in highgui or the meta package.
# Defines two imported targets:
#   PelmorOpenCV::OpenCV  core and imgproc, all the program itself links;
#   PelmorOpenCV::Files   imgcodecs and videoio, for the tests and benchmarks
#                         that read pictures and recordings back. The program
#                         stays without them: imgcodecs alone loads GDAL,
#                         Poppler, HDF5 and DICOM libraries at every start.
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
  set(_pelmor_opencv_includes "${PelmorOpenCV_INCLUDE_DIR}")
  set(_pelmor_opencv_program "${PelmorOpenCV_imgproc_LIBRARY};${PelmorOpenCV_core_LIBRARY}")
  set(_pelmor_opencv_files "${PelmorOpenCV_videoio_LIBRARY};${PelmorOpenCV_imgcodecs_LIBRARY}")
else()
  find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs videoio)
  if(OpenCV_FOUND)
    set(PelmorOpenCV_FOUND TRUE)
    set(_pelmor_opencv_includes "${OpenCV_INCLUDE_DIRS}")
    set(_pelmor_opencv_program "opencv_core;opencv_imgproc")
    set(_pelmor_opencv_files "opencv_imgcodecs;opencv_videoio")
  endif()
endif()

if(PelmorOpenCV_FOUND AND NOT TARGET PelmorOpenCV::OpenCV)
  add_library(PelmorOpenCV::OpenCV INTERFACE IMPORTED)
  set_target_properties(PelmorOpenCV::OpenCV PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_pelmor_opencv_includes}"
    INTERFACE_LINK_LIBRARIES "${_pelmor_opencv_program}")
  add_library(PelmorOpenCV::Files INTERFACE IMPORTED)
  set_target_properties(PelmorOpenCV::Files PROPERTIES
    INTERFACE_LINK_LIBRARIES "${_pelmor_opencv_files};PelmorOpenCV::OpenCV")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PelmorOpenCV REQUIRED_VARS PelmorOpenCV_FOUND)
