# cmake -DSOURCE=<file> -DDESTINATION=<file> -P CopyPrivateFile.cmake
# Copies a file so that only its owner may read and write the copy; the copy appears under
# its name only once its mode is set.
file(READ "${SOURCE}" content)
file(WRITE "${DESTINATION}.tmp" "${content}")
file(CHMOD "${DESTINATION}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
file(RENAME "${DESTINATION}.tmp" "${DESTINATION}")
