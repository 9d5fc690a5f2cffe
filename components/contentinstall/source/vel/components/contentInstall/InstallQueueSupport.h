#pragma once

// What the install queue's operations share. Internal to the queue.

#include <vel/domain/model/installJobs/InstallQueueJob.h>

#include <cstdint>

namespace vel::components::contentInstall::detail {

// Started or Canceling: the owner runs a flow for it.
inline bool isActive(vel::domain::model::JobStatus status) {
    return status == vel::domain::model::JobStatus::Started || status == vel::domain::model::JobStatus::Canceling;
}

// Without catalog data a job is no base game.
inline bool isBaseGame(const vel::domain::model::InstallQueueJob& job) {
    return job.catalogData && job.catalogData->isBaseGame;
}

inline bool isFromGameSdk(const vel::domain::model::InstallQueueJob& job) {
    return job.getRequestData().requestSource == vel::domain::model::ownership::RequestSource::GameSdk;
}

// Seconds since the epoch by the process clock (the system clock before one is installed).
uint64_t nowSecondsUtc();

}  // namespace vel::components::contentInstall::detail
