# The settings promise that no access takes a lock. libatomic may take one
# (its fallback for a size the target cannot access atomically), and
# libgcc's and the compiler's inline atomics never do: the settings store,
# with a program that calls every getter and setter, must link without
# libatomic. Where it does not, a setting would reach libatomic on this
# target, and the build stops here rather than ship a setting that may lock.
set(_qvfs_settings_probe [[
#include "qvfs_globals/settings.h"
int main() {
  namespace fs = qv::shared::fs;
  fs::set_max_freespace_chunksize(fs::get_max_freespace_chunksize() + 1);
  fs::set_default_email_style(fs::get_default_email_style());
  fs::set_always_use_default_email_style(!fs::get_always_use_default_email_style());
  fs::set_inline_embedded_graphics(!fs::get_inline_embedded_graphics());
  fs::ntfs::set_avoid_expensive_scans(!fs::ntfs::get_avoid_expensive_scans());
  fs::ntfs::set_enable_i30_attrs(!fs::ntfs::get_enable_i30_attrs());
  fs::ntfs::set_enable_i30_expansion(!fs::ntfs::get_enable_i30_expansion());
  return 0;
}
]])
try_compile(QVFS_GLOBALS_SETTINGS_WITHOUT_LIBATOMIC
  SOURCES ${PROJECT_SOURCE_DIR}/src/settings.cpp
  SOURCE_FROM_CONTENT settings_probe.cpp "${_qvfs_settings_probe}"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/include"
  CXX_STANDARD 20
  CXX_STANDARD_REQUIRED ON
  OUTPUT_VARIABLE _qvfs_settings_output)
if(NOT QVFS_GLOBALS_SETTINGS_WITHOUT_LIBATOMIC)
  message(FATAL_ERROR "the settings' loads and stores do not link without libatomic here, "
                      "so a setting could take libatomic's lock:\n${_qvfs_settings_output}")
endif()
