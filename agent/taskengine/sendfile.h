// File delivery (package taskengine): a file task of the task list writes one file with the
// given content, mode and owner, and one report tells the server the outcome as a code.
#pragma once

#include <cstdint>
#include <string>

#include "agent/taskengine/models/models.h"

namespace morvex::taskengine {

// The outcome codes of one file task. Up to 4 go with the finish report, the others with
// the invalid report.
namespace sendfilecode {
inline constexpr int kSuccess = 0;
inline constexpr int kWriteFailed = 1;
inline constexpr int kChownFailed = 2;
inline constexpr int kChmodFailed = 3;
inline constexpr int kMkdirFailed = 4;
inline constexpr int kNameEmpty = 10;
inline constexpr int kFileExists = 11;
inline constexpr int kContentEmpty = 12;
inline constexpr int kContentNotBase64 = 13;
inline constexpr int kSignatureMismatch = 16;
inline constexpr int kInvalidMode = 17;
inline constexpr int kGroupNotFound = 18;
inline constexpr int kOwnerNotFound = 19;
}  // namespace sendfilecode

// Writes the file and sends the one report of its outcome.
void doSendFile(const models::SendFileTaskInfo& info);

// The checks and steps in their order; the first failure's code, else 0.
int sendFile(const models::SendFileTaskInfo& info);

// The bytes go to a new owner-only temporary file in the target's directory, which gets
// `mode & 0777` and then the target's name: renamed over it (an existing regular file's
// owner and group are kept), or, without overwrite, linked only when the name is free.
// 0, 1 (writing), 3 (mode) or 11 (something is at the path and overwrite is off). Every
// failure removes the temporary file.
int writeFile(const std::string& path, const std::string& bytes, bool overwrite, uint32_t mode);

// Both names empty or both "root": 0, unchanged. Else the user (an empty one: "root") and
// the group (an empty one: "root") by name, then the change: 0, 2, 18 or 19.
int changeFileOwner(const std::string& path, const std::string& owner, const std::string& group);

// The reports: "/tarsk/api/v1/task/finish" for codes up to 4, "/tarsk/api/v1/task/invalid"
// with the code's parameter and value for the others; one POST each, no retry.
void SendFileFinished(const models::SendFileTaskInfo& info, int code);
void SendFileInvalid(const models::SendFileTaskInfo& info, int code);

}  // namespace morvex::taskengine
