#pragma once

// Every content message of the install road.

#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/domain/messages/content/InstallProgressMessages.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/LocalHostRequests.h>
#include <vel/domain/messages/content/ModifyContentErrorData.h>
#include <vel/domain/messages/content/UpdateNotifications.h>
