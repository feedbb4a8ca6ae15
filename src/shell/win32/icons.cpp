/*
 * Turns icon resources into HICONs and measures them. One path reads the group resource by hand,
 * picks its biggest entry and decodes the image that entry names; the other lets LoadImageW choose
 * and scale. Both give the caller an icon to destroy, or nullptr.
 */
#include "icons.hpp"

namespace tavrisol::shell::win32 {
namespace {

#pragma pack(push, 2)
// An icon group resource: the header of an .ico file whose entries name RT_ICON resources.
struct GroupHeader {
  WORD reserved;
  WORD type;
  WORD count;
};
// Packing keeps an entry at its stored 14 bytes; natural alignment would pad it to 16 and misread
// the entries after the first.
struct GroupEntry {
  BYTE width;   // 0 means 256
  BYTE height;  // 0 means 256
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// The pointer leads into the module's own mapping: nothing is freed, and it holds only while the
// module stays loaded.
const void* resource_bytes(HMODULE module, const wchar_t* name, const wchar_t* type, DWORD& size) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return nullptr;
  size = SizeofResource(module, found);
  return LockResource(loaded);
}

}  // namespace

HICON load_largest_icon(HMODULE module, int id) {
  DWORD group_size = 0;
  const auto* group = static_cast<const BYTE*>(
      resource_bytes(module, MAKEINTRESOURCEW(id), RT_GROUP_ICON, group_size));
  if (!group || group_size < sizeof(GroupHeader)) return nullptr;
  const auto* header = reinterpret_cast<const GroupHeader*>(group);
  // Type 1 marks icons. Three entries need 6 + 3 * 14 = 48 bytes; a count of zero is refused, so
  // `best` is set after the loop.
  if (header->type != 1 || header->count == 0 ||
      group_size < sizeof(GroupHeader) + header->count * sizeof(GroupEntry)) {
    return nullptr;
  }
  const auto* entries = reinterpret_cast<const GroupEntry*>(group + sizeof(GroupHeader));
  const GroupEntry* best = nullptr;
  int best_width = 0;
  int best_height = 0;
  for (WORD i = 0; i < header->count; ++i) {
    const int width = entries[i].width ? entries[i].width : 256;
    const int height = entries[i].height ? entries[i].height : 256;
    // Stored widths 48, 0 and 16 read as 48, 256 and 16, so the second wins. On a full tie the
    // earlier entry stays.
    if (!best || width > best_width || (width == best_width && height > best_height)) {
      best = &entries[i];
      best_width = width;
      best_height = height;
    }
  }
  DWORD image_size = 0;
  const void* image = resource_bytes(module, MAKEINTRESOURCEW(best->id), RT_ICON, image_size);
  if (!image) return nullptr;
  // The bits may be a PNG or a DIB; both decode here.
  return CreateIconFromResourceEx(static_cast<BYTE*>(const_cast<void*>(image)), image_size, TRUE,
                                  0x00030000, best_width, best_height, LR_DEFAULTCOLOR);
}

HICON load_icon_of_size(HMODULE module, int id, int size) {
  return static_cast<HICON>(
      LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

int icon_width(HICON icon) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  int width = 0;
  // A monochrome icon has only a mask, as wide as the icon. GetIconInfo made both bitmaps for the
  // caller, so they are deleted below.
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
    width = bitmap.bmWidth;
  } else if (info.hbmMask && GetObjectW(info.hbmMask, sizeof bitmap, &bitmap)) {
    width = bitmap.bmWidth;
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return width;
}

}  // namespace tavrisol::shell::win32
