#pragma once

#include <QtGlobal>

// The module exports a single C function; everything else stays inside it.
#if defined(Q_OS_WIN)
#  if defined(ZNTRANSFER_BUILDING_MODULE)
#    define ZNTRANSFER_EXPORT __declspec(dllexport)
#  else
#    define ZNTRANSFER_EXPORT __declspec(dllimport)
#  endif
#  define ZNTRANSFER_CDECL __cdecl
#else
#  define ZNTRANSFER_EXPORT __attribute__((visibility("default")))
#  define ZNTRANSFER_CDECL
#endif

// A COM-style status: 0 is success, 0x80004001 means "not implemented".
#if defined(Q_OS_WIN)
typedef long ZnResult;
#else
typedef qint32 ZnResult;
#endif

constexpr ZnResult ZN_S_OK = 0;
constexpr ZnResult ZN_E_NOTIMPL = static_cast<ZnResult>(0x80004001u);
