// Checks that every string of a message is valid UTF-8 before the message is
// encoded, so that outside text (file names, tokens) that is not UTF-8 makes
// the encoding fail instead of being dropped or mangled on the way out.
#ifndef KELTO_API_UTF8_CHECK_H_
#define KELTO_API_UTF8_CHECK_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kelto::api {

// Wrapped by every error of CheckUtf8 and the encoders below.
extern const errors::Error ErrInvalidUtf8;

// Whether `text` is valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Walks every string field (not bytes) of `message` and of the messages it
// holds, list elements and map keys and values included. Fails with
// "proto: field <full field name> contains invalid UTF-8" for the first
// offending field, wrapping ErrInvalidUtf8.
errors::Error CheckUtf8(const google::protobuf::Message& message);

// Sets up now the reflection that CheckUtf8 and the JSON mapping use on
// messages of `type` and on every type they can hold, which the runtime
// otherwise sets up on first use. That set-up does not survive a failed
// allocation: tried again after one, it crashes. Workers that check
// messages while memory may run short have it set up first, by the thread
// that starts them, while there is memory. Throws std::bad_alloc when
// there is none.
void PrepareReflection(const google::protobuf::Descriptor* type);

// The binary encoding of `message`, after CheckUtf8.
errors::Result<std::string> EncodeChecked(
    const google::protobuf::Message& message);

// The JSON mapping of `message`, after CheckUtf8; fields at their zero value
// are left out, as in the standard mapping.
errors::Result<std::string> EncodeJsonChecked(
    const google::protobuf::Message& message);

}  // namespace kelto::api

#endif  // KELTO_API_UTF8_CHECK_H_
