# The layers of app/, from the ground up. Each layer is a static library
# (korvo_<layer>) linked only to the layers below it, and code may include
# headers of its own layer and of lower ones only: checkLayers.cmake refuses
# an include that climbs, before anything is compiled.
#
# A layer is a list of directories under app/; a file belongs to the layer
# of the longest directory that holds it, so utils/i18n lies in model even
# though utils lies below.
set(KORVO_LAYERS utils config model db repositories services delivery cmd)
set(KORVO_LAYER_utils utils)
set(KORVO_LAYER_config config)
# Records, views and e-mail templates, with the reply vocabulary built on
# them: the translation store, the error catalogue and the list envelope.
set(KORVO_LAYER_model model view templ utils/i18n utils/responseErrors utils/response)
set(KORVO_LAYER_db db)
set(KORVO_LAYER_repositories accounts langs outbox products)
set(KORVO_LAYER_services service)
set(KORVO_LAYER_delivery delivery api)
set(KORVO_LAYER_cmd cmd)

# Sets out to the layer of path (relative to app/), or to "" when no layer
# holds it (a generated header, say).
function(korvo_layer_of path out)
  set(best "")
  set(bestLength 0)
  foreach(layer IN LISTS KORVO_LAYERS)
    foreach(dir IN LISTS KORVO_LAYER_${layer})
      string(LENGTH "${dir}/" length)
      string(SUBSTRING "${path}" 0 ${length} head)
      if(head STREQUAL "${dir}/" AND length GREATER bestLength)
        set(best ${layer})
        set(bestLength ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()
