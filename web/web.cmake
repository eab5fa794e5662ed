# The disk as a web page (make web): the program and the web host built by emscripten into one
# WebAssembly program, beside the page's own files and the disk's data, in SITE_DIR.
#   WEB_MIKMOD_DIR   libmikmod built for the page (web/mikmod.sh): lib/ and include/
#   WEB_DISK_DIR     the disk's data as the native build makes it (build/disk)
set(WEB_MIKMOD_DIR "" CACHE PATH "libmikmod built by web/mikmod.sh")
set(WEB_DISK_DIR "" CACHE PATH "the native build's disk folder")
set(SITE_DIR ${CMAKE_BINARY_DIR}/site)
file(MAKE_DIRECTORY ${SITE_DIR})
if(NOT EXISTS ${WEB_MIKMOD_DIR}/lib/libmikmod.a)
  message(FATAL_ERROR "no libmikmod for the page in '${WEB_MIKMOD_DIR}' (web/mikmod.sh makes it)")
endif()

add_library(mikmod_web STATIC IMPORTED)
set_target_properties(mikmod_web PROPERTIES IMPORTED_LOCATION ${WEB_MIKMOD_DIR}/lib/libmikmod.a
                                            INTERFACE_INCLUDE_DIRECTORIES ${WEB_MIKMOD_DIR}/include)

# The program's libraries and the web host's, as src/CMakeLists.txt defines them, built by
# emscripten; every one of them with exceptions (the program throws across the layers).
add_compile_options(-fexceptions)
# the text screens' glyphs, as the native build made them from the console font
get_filename_component(native_build ${WEB_DISK_DIR} DIRECTORY)
set(WEB_TEXT_FONT_TABLE ${native_build}/generated/text_font.cpp)
add_subdirectory(src)
set(src ${PROJECT_SOURCE_DIR}/src)

add_executable(quillmar-web ${src}/platform/web/web_main.cpp)
target_link_libraries(quillmar-web PRIVATE quill_app quill_web)
target_compile_options(quillmar-web PRIVATE -fexceptions ${QUILLMAR_STRICT_WARNINGS})
set(bridge ${src}/platform/web/page_bridge.js)
target_link_options(quillmar-web PRIVATE
  -fexceptions -sASYNCIFY -sASYNCIFY_IMPORTS=[qweb_sleep_until,qweb_fetch_file] -sASYNCIFY_STACK_SIZE=65536
  -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=33554432 -sENVIRONMENT=web,worker -sEXIT_RUNTIME=0
  -sEXPORTED_RUNTIME_METHODS=[FS] --js-library=${bridge})
set_target_properties(quillmar-web PROPERTIES OUTPUT_NAME quillmar SUFFIX .js RUNTIME_OUTPUT_DIRECTORY ${SITE_DIR}
                                              LINK_DEPENDS ${bridge})

# The page and the disk's data beside the program.
set(page_files index.html page.js page.css audio-worklet.js worker.js manifest.webmanifest icon.svg sw.js)
set(disk_files quillmar.dat quillmar.xm youreyes.xm eastern.xm onthengt.xm weeping.xm shadows.xm images.xm)
set(site_outputs)
foreach(f ${page_files})
  add_custom_command(OUTPUT ${SITE_DIR}/${f} COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/${f} ${SITE_DIR}/${f}
                     DEPENDS ${PROJECT_SOURCE_DIR}/web/${f} VERBATIM)
  list(APPEND site_outputs ${SITE_DIR}/${f})
endforeach()
foreach(f ${disk_files})
  add_custom_command(OUTPUT ${SITE_DIR}/${f} COMMAND ${CMAKE_COMMAND} -E copy ${WEB_DISK_DIR}/${f} ${SITE_DIR}/${f}
                     DEPENDS ${WEB_DISK_DIR}/${f} VERBATIM)
  list(APPEND site_outputs ${SITE_DIR}/${f})
endforeach()
add_custom_target(site ALL DEPENDS ${site_outputs})
