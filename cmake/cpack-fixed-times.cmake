# Run by cpack once the files are staged, before they are packed: every
# entry of the archive gets one time, so that two builds of the same sources
# pack to the same bytes. CPack stamps each entry with SOURCE_DATE_EPOCH
# when it is set: the caller's if cpack was given one, else the time of the
# commit the build tree was configured from.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_VELKARIN_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VELKARIN_SOURCE_DATE_EPOCH}")
endif()
# A zip entry's time is local time: packed in UTC, it is the same bytes
# in every time zone.
set(ENV{TZ} UTC0)
