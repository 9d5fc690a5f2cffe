#pragma once

// The messages the service's subscriptions await from the install side.

#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/download/DownloadMessages.h>
