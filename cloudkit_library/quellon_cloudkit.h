#ifndef QUELLON_CLOUDKIT_H
#define QUELLON_CLOUDKIT_H
/* The C interface of libquellon_cloudkit. Strings are NUL-terminated UTF-8;
 * arguments are copied before a function returns. Results beyond the code
 * arrive as JSON events, collected with quellon_cloudkit_drain_events. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUELLON_CLOUDKIT_BUILDING)
#define QUELLON_CLOUDKIT_API __attribute__((visibility("default")))
#else
#define QUELLON_CLOUDKIT_API
#endif

/* 0 ready, 1 no usable account, 2 account check failed or no answer in 30 s, 3 zone creation failed. */
QUELLON_CLOUDKIT_API int32_t quellon_cloudkit_init(void);
/* Starts a poll for waiting recordings unless one is running; returns at once. */
QUELLON_CLOUDKIT_API void quellon_cloudkit_poll(void);
/* The queued events as a JSON array (free with quellon_cloudkit_free_string), or NULL when none. */
QUELLON_CLOUDKIT_API char *quellon_cloudkit_drain_events(void);
QUELLON_CLOUDKIT_API void quellon_cloudkit_free_string(char *s);
/* 0 copied, 1 no audio asset, 2 failure or no answer in 870 s. */
QUELLON_CLOUDKIT_API int32_t quellon_cloudkit_fetch_audio(const char *recording_id, const char *dest_path);
/* 0 saved, 2 failure or invalid payload, 3 no answer in 55 s, 4 same id still uploading. */
QUELLON_CLOUDKIT_API int32_t quellon_cloudkit_upload_meeting(const char *json);
/* 0 saved, 2 failure, 3 no answer in 55 s. */
QUELLON_CLOUDKIT_API int32_t quellon_cloudkit_upload_dictionary(const char *text);
/* transcript/summary NULL: leave unchanged. 0 updated or record gone, 2 failure, 3 no answer in 55 s. */
QUELLON_CLOUDKIT_API int32_t quellon_cloudkit_update_recording(const char *recording_id, const char *transcript,
                                                               const char *summary);

#ifdef __cplusplus
}
#endif

#endif
