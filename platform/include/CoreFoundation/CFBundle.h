// Stand-in for CFBundle, for the bundle a plug-in is loaded from: found by its identifier once its
// host has opened it (CFBundleCreate, as a Mac's host does when it loads the plug-in), with its
// Info.plist values, its resources (Contents/Resources, and the localized ones in <lang>.lproj) and
// its localized strings (<lang>.lproj/<table>.strings, text or property list). The language is the
// first of $LC_ALL, $LC_MESSAGES, $LANG (as "de_DE.UTF-8": "de_DE", then "de") that the bundle has,
// else its development region, else English or Base.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>

typedef struct __CFBundle* CFBundleRef;

CF_EXTERN_C_BEGIN

CF_EXPORT const CFStringRef kCFBundleInfoDictionaryVersionKey;
CF_EXPORT const CFStringRef kCFBundleExecutableKey;
CF_EXPORT const CFStringRef kCFBundleIdentifierKey;
CF_EXPORT const CFStringRef kCFBundleVersionKey;
CF_EXPORT const CFStringRef kCFBundleDevelopmentRegionKey;
CF_EXPORT const CFStringRef kCFBundleNameKey;
CF_EXPORT const CFStringRef kCFBundleLocalizationsKey;

CF_EXPORT CFTypeID CFBundleGetTypeID(void);

// The bundle at a folder (+1; the same bundle again for the same folder); NULL when the folder has no
// readable Contents/Info.plist. From then on the bundle is found by its identifier.
CF_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);
// Not retained. NULL while no bundle of that identifier has been opened.
CF_EXPORT CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID);
// The program's own bundle does not exist here: NULL.
CF_EXPORT CFBundleRef CFBundleGetMainBundle(void);

CF_EXPORT CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
CF_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
CF_EXPORT CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// Not retained. Strings, numbers and booleans of Info.plist (integers as 64-bit numbers, reals as
// doubles); other values (arrays, dictionaries, data, dates) give NULL, as they are not modelled.
CF_EXPORT CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);
// resourceName with resourceType as its extension (NULL or "": none, or part of the name), in
// subDirName under the resources, localized or not; NULL when there is no such file.
CF_EXPORT CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                           CFStringRef resourceType, CFStringRef subDirName);
// The text for key in tableName.strings (NULL: Localizable.strings) of the bundle's language; else
// value, or key when value is NULL or empty. +1.
CF_EXPORT CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value,
                                                  CFStringRef tableName);

CF_EXTERN_C_END

#define CFCopyLocalizedString(key, comment) \
    CFBundleCopyLocalizedString(CFBundleGetMainBundle(), (key), (key), NULL)
#define CFCopyLocalizedStringFromTable(key, tbl, comment) \
    CFBundleCopyLocalizedString(CFBundleGetMainBundle(), (key), (key), (tbl))
#define CFCopyLocalizedStringFromTableInBundle(key, tbl, bundle, comment) \
    CFBundleCopyLocalizedString((bundle), (key), (key), (tbl))
#define CFCopyLocalizedStringWithDefaultValue(key, tbl, bundle, value, comment) \
    CFBundleCopyLocalizedString((bundle), (key), (value), (tbl))
