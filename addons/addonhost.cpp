/*
 * Defines the one shared host record, with every pointer null at first.
 */
#include "addons/addonhost.h"

AddonHost Addon_Host = {};
