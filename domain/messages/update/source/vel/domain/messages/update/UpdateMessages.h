#pragma once

// Every message of the client's own update.

#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/domain/messages/update/UpdateRunMessages.h>
