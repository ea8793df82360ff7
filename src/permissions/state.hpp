#pragma once
// The permission record held in memory (PermissionState); see
// permissions/permission_record.hpp.

#include "permissions/permission_record.hpp"
