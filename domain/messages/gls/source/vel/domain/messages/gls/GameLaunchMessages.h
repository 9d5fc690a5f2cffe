#pragma once

// The game-launch messages and the launch record they carry.

#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/domain/messages/gls/GameRunStatus.h>
#include <vel/domain/messages/gls/GepLaunchMessages.h>
#include <vel/domain/messages/gls/LaunchProgressMessages.h>
#include <vel/domain/model/gls/LaunchGameInfo.h>
#include <vel/domain/modelwire/GlsWire.h>
