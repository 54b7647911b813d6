// Reads the types of the image's globals from its DWARF with libdw.
#include "image_globals.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <dwarf.h>

#include "cpu/elf_image.h"

namespace sim {
namespace {

// The type under qualifiers and typedefs.
bool strip(Dwarf_Die *die, Dwarf_Die *out) {
  Dwarf_Attribute attr;
  // Works on a copy, so `die` and `out` may be the same object, as they are in type_of's calls.
  Dwarf_Die cur = *die;
  // The limit ends a chain of types that loops back on itself. A volatile uint16_t needs only a
  // few steps: the qualifier, then its typedefs, then the base type.
  for (int depth = 0; depth < 16; ++depth) {
    const int tag = dwarf_tag(&cur);
    if (tag != DW_TAG_volatile_type && tag != DW_TAG_const_type &&
        tag != DW_TAG_typedef) {
      *out = cur;
      return true;
    }
    // A qualifier with no type under it, such as const void, ends here as a failure.
    if (dwarf_attr_integrate(&cur, DW_AT_type, &attr) == nullptr ||
        dwarf_formref_die(&attr, &cur) == nullptr) {
      return false;
    }
  }
  return false;
}

bool type_of(Dwarf_Die *var, GlobalType &type, std::uint32_t &count,
             std::string &why) {
  Dwarf_Attribute attr;
  Dwarf_Die t;
  if (dwarf_attr_integrate(var, DW_AT_type, &attr) == nullptr ||
      dwarf_formref_die(&attr, &t) == nullptr || !strip(&t, &t)) {
    why = "has no type in the debugging information";
    return false;
  }
  // 0 stands for a plain variable; an array gets its number of elements.
  count = 0;
  if (dwarf_tag(&t) == DW_TAG_array_type) {
    Dwarf_Die sub;
    if (dwarf_child(&t, &sub) != 0 || dwarf_tag(&sub) != DW_TAG_subrange_type) {
      why = "is an array of no known length";
      return false;
    }
    Dwarf_Word n = 0;
    if (dwarf_attr(&sub, DW_AT_count, &attr) != nullptr &&
        dwarf_formudata(&attr, &n) == 0) {
      count = static_cast<std::uint32_t>(n);
    } else if (dwarf_attr(&sub, DW_AT_upper_bound, &attr) != nullptr &&
               dwarf_formudata(&attr, &n) == 0) {
      // The upper bound is the last index and not the length: int a[4] has 3 here, which gives a
      // count of 4.
      count = static_cast<std::uint32_t>(n + 1);
    } else {
      why = "is an array of no known length";
      return false;
    }
    Dwarf_Die more;
    // Each dimension is a subrange of its own under the array, so a second one in a row means a
    // matrix.
    if (dwarf_siblingof(&sub, &more) == 0 &&
        dwarf_tag(&more) == DW_TAG_subrange_type) {
      why = "is an array of more than one dimension";
      return false;
    }
    // From here `t` is the element type, with its own qualifiers stripped, and goes through the
    // same tests as a plain variable.
    if (dwarf_attr_integrate(&t, DW_AT_type, &attr) == nullptr ||
        dwarf_formref_die(&attr, &t) == nullptr || !strip(&t, &t)) {
      why = "has no element type";
      return false;
    }
  }
  if (dwarf_tag(&t) != DW_TAG_base_type &&
      dwarf_tag(&t) != DW_TAG_enumeration_type) {
    why = "is not a number (a structure, a pointer, ...)";
    return false;
  }
  // An enumeration may carry no encoding, and it is then read as unsigned.
  Dwarf_Word encoding = DW_ATE_unsigned;
  if (dwarf_attr(&t, DW_AT_encoding, &attr) != nullptr) {
    (void)dwarf_formudata(&attr, &encoding);
  }
  // libdw gives -1 when the size is unknown. That matches none of the sizes below, so the variable
  // is refused.
  const int size = dwarf_bytesize(&t);
  if (encoding == DW_ATE_float && size == 4) {
    type = GlobalType::F32;
  } else if (encoding == DW_ATE_float) {
    why = "is a floating type the scripts do not read";
    return false;
  } else if (size == 1) {
    type = GlobalType::U8;
  } else if (size == 2) {
    type = GlobalType::U16;
  } else if (size == 4) {
    type = encoding == DW_ATE_signed ? GlobalType::I32 : GlobalType::U32;
  } else {
    why = "is an integer of a size the scripts do not read";
    return false;
  }
  return true;
}

} // namespace

ImageGlobals::ImageGlobals(const std::string &elf_path, const ElfImage &image) {
  const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  Dwarf *dw = fd < 0 ? nullptr : dwarf_begin(fd, DWARF_C_READ);
  if (dw == nullptr) {
    // Kept for find(), which gives it as the reason for every name asked for.
    missing_ = elf_path + " has no debugging information";
    if (fd >= 0) {
      ::close(fd);
    }
    return;
  }
  Dwarf_Off off = 0, next = 0;
  std::size_t header = 0;
  // Goes through the compilation units one by one; off + header is where a unit's top entry
  // starts. Only its direct children are looked at, so a static inside a function is not found.
  while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) ==
         0) {
    Dwarf_Die cu, child;
    if (dwarf_offdie(dw, off + header, &cu) != nullptr &&
        dwarf_child(&cu, &child) == 0) {
      do {
        if (dwarf_tag(&child) != DW_TAG_variable) {
          // In a do-while, continue goes to the condition, so the walk still moves on to the next
          // sibling.
          continue;
        }
        const char *name = dwarf_diename(&child);
        // The first usable entry for a name wins; later units with the same name are passed over.
        if (name == nullptr || globals_.count(name) != 0) {
          continue;
        }
        const std::uint32_t address = image.symbol(name);
        if (address == 0) {
          continue; // a declaration of something not linked in
        }
        Global g;
        g.address = address;
        std::string why;
        if (type_of(&child, g.type, g.count, why)) {
          // One unit may only declare extern int a[], which is refused for want of a length, while
          // another defines it in full. The good entry then clears the refusal, and the check on
          // globals_ above keeps it from being refused again.
          globals_[name] = g;
          refused_.erase(name);
        } else {
          refused_[name] = why;
        }
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    off = next;
  }
  // Nothing kept points into the DWARF data: the names were copied as map keys and the rest are
  // plain values.
  dwarf_end(dw);
  ::close(fd);
}

const ImageGlobals::Global *ImageGlobals::find(const std::string &name,
                                               std::string &why) const {
  const auto it = globals_.find(name);
  // On success `why` is left as it was. The pointer is into the map and lasts as long as this
  // object.
  if (it != globals_.end()) {
    return &it->second;
  }
  // The most specific reason comes first: this name was refused, then no debugging information at
  // all, then an unknown name.
  const auto r = refused_.find(name);
  why = r != refused_.end() ? name + " " + r->second
        : !missing_.empty()
            ? missing_
            : "no firmware global named " + name + " in the image";
  return nullptr;
}

} // namespace sim
