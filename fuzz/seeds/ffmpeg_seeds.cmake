# Seeds made with the ffmpeg tool: short H.264 and HEVC streams whose picture
# size and pixel format change mid-stream (pieces joined byte for byte, as a
# raw Annex B file allows), and small pictures in the formats a clipboard
# image may come in. Run with -DFFMPEG=<tool> -DOUT=<seed folder>.
set(work ${OUT}/ffmpeg)
file(MAKE_DIRECTORY ${work} ${OUT}/fuzz_video_decoder ${OUT}/fuzz_access_units ${OUT}/fuzz_clipboard_image)

# One piece: `frames` frames of the test pattern at `size` in `pix_fmt`.
function(piece name codec size pix_fmt frames)
  if(codec STREQUAL "h264")
    set(enc -c:v libx264 -preset ultrafast -bf 0 -f h264)
  else()
    set(enc -c:v libx265 -preset ultrafast -x265-params log-level=error:bframes=0 -f hevc)
  endif()
  execute_process(COMMAND ${FFMPEG} -v error -y -f lavfi -i testsrc2=size=${size}:rate=30 -frames:v ${frames}
                          -pix_fmt ${pix_fmt} ${enc} ${work}/${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}")
  endif()
endfunction()

# Joins pieces into one stream, seed of both video targets.
function(stream name)
  set(files)
  foreach(p ${ARGN})
    list(APPEND files ${work}/${p})
  endforeach()
  foreach(target fuzz_video_decoder fuzz_access_units)
    execute_process(COMMAND cat ${files} OUTPUT_FILE ${OUT}/${target}/${name} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot join ${name}")
    endif()
  endforeach()
endfunction()

foreach(codec h264 hevc)
  piece(${codec}_small ${codec} 64x48 yuv420p 3)
  piece(${codec}_large ${codec} 96x64 yuv420p 2)
  piece(${codec}_444 ${codec} 64x48 yuv444p 2)
  piece(${codec}_10bit ${codec} 64x48 yuv420p10le 2)
  stream(${codec}_size_switch.${codec} ${codec}_small ${codec}_large ${codec}_small)
  stream(${codec}_format_switch.${codec} ${codec}_small ${codec}_444 ${codec}_10bit ${codec}_small)
endforeach()
piece(h264_full_range h264 64x48 yuvj420p 2)
stream(h264_range_switch.h264 h264_small h264_full_range)

# Pictures: PNG with and without alpha, and the other formats Qt reads.
foreach(spec "rgba.png;rgba" "gray.png;gray" "rgb.png;rgb24" "pic.bmp;bgr24" "pic.gif;rgb8" "pic.jpg;yuvj420p"
             "pic.ppm;rgb24" "pic.tiff;rgba")
  list(GET spec 0 name)
  list(GET spec 1 pix_fmt)
  execute_process(COMMAND ${FFMPEG} -v error -y -f lavfi -i testsrc2=size=24x16 -frames:v 1 -pix_fmt ${pix_fmt}
                          ${OUT}/fuzz_clipboard_image/${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
