/*
 * Turns an ELF file or a raw byte vector into a checked flash image with symbol lookups. The
 * path-based entry reads the whole file into memory and hands it to the parser, which checks the
 * header, places the loadable segments, checks the vector table and only then reads symbols. The
 * raw-bytes entry fills flash directly and ends in the same vector table check, with no symbols.
 * Input that fails a check throws ImageError, so a caller gets a complete image or none. Lookups
 * afterwards only read the maps that parsing filled.
 */
#include "elf_image.h"

#include <elf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

// Copies with memcpy because the offset comes from the file and may not be aligned for T. The
// offset is tested first so that the subtraction cannot wrap: with 100 bytes and offset 96, 4
// bytes remain and a 32-byte header throws.
template <typename T>
T read_struct(const std::vector<std::uint8_t> &file, std::size_t offset,
              const std::string &name) {
  T v;
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw ImageError(name + ": truncated ELF file");
  }
  std::memcpy(&v, file.data() + offset, sizeof(T));
  return v;
}

// The sums are 64-bit, so a range near the top of the address space cannot wrap back into the
// region. The end is exclusive: with SRAM at 0x20000000 and 0x3000 bytes long, 4 bytes at
// 0x20002FFC fit and 5 do not.
bool inside(std::uint32_t addr, std::uint64_t size, std::uint32_t base,
            std::uint32_t region) {
  return addr >= base && static_cast<std::uint64_t>(addr) + size <=
                             static_cast<std::uint64_t>(base) + region;
}

const char *file_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "a directory";
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  if (S_ISFIFO(mode)) {
    return "a fifo";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a file";
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
  return text;
}

} // namespace

ElfImage ElfImage::load(const std::string &path, const MemoryLayout &layout) {
  // Looked at before it is opened: opening a fifo would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw ImageError("cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw ImageError(path + ": not a regular file (" + file_kind(st.st_mode) +
                     ")");
  }
  // O_NONBLOCK keeps the open from hanging should the path have become a fifo since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    throw ImageError("cannot read " + path + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes;
  // Failures are kept here rather than thrown on the spot, so that the descriptor is closed before
  // the throw below.
  std::string error;
  // Checked again on what was opened, in case the name changed meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) {
    error = path + ": " + std::to_string(st.st_size >> 20) +
            " MiB, too large for a board image (at most " +
            std::to_string(kMaxImageFileBytes >> 20) + " MiB)";
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so it goes on until the size from fstat is
    // reached. A return of 0 before that is an error, not a short image.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        error = "cannot read " + path + ": " +
                (n < 0 ? std::strerror(errno) : "it shrank while read");
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!error.empty()) {
    throw ImageError(error);
  }
  return parse(bytes, path, layout);
}

ElfImage ElfImage::parse(const std::vector<std::uint8_t> &file,
                         const std::string &name, const MemoryLayout &layout) {
  ElfImage image;
  image.name_ = name;
  image.layout_ = layout;
  // The size test comes first: it covers the magic and the identification bytes indexed below.
  if (file.size() < EI_NIDENT ||
      std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    throw ImageError(name + ": not an ELF file");
  }
  if (file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2LSB) {
    throw ImageError(name + ": not a 32-bit little-endian ELF file");
  }
  const auto eh = read_struct<Elf32_Ehdr>(file, 0, name);
  if (eh.e_machine != EM_ARM) {
    throw ImageError(name + ": not an ARM image (ELF machine " +
                     std::to_string(eh.e_machine) + ")");
  }
  if (eh.e_type != ET_EXEC) {
    throw ImageError(name + ": not an executable (relocatable or shared)");
  }
  // Starts as erased flash, so gaps between segments and the space after the last one read 0xFF.
  image.flash_.assign(layout.flash_size, 0xFF);
  bool flash_loaded = false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    // The stride is the entry size the header gives, not the size of the struct.
    const auto ph = read_struct<Elf32_Phdr>(
        file, eh.e_phoff + static_cast<std::size_t>(i) * eh.e_phentsize, name);
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
      continue;
    }
    // Where the segment runs, and where its bytes are programmed.
    const bool runs_in_flash =
        inside(ph.p_vaddr, ph.p_memsz, layout.flash_base, layout.flash_size);
    // Initialised data passes here by its run address in SRAM while its bytes go to flash: with
    // p_vaddr 0x20000000 and p_paddr 0x08004000 they land at flash offset 0x4000.
    const bool runs_in_sram =
        inside(ph.p_vaddr, ph.p_memsz, layout.sram_base, layout.sram_size);
    if (!runs_in_flash && !runs_in_sram) {
      throw ImageError(name + ": segment at " + hex(ph.p_vaddr) + " (" +
                       std::to_string(ph.p_memsz) +
                       " bytes) is outside flash and SRAM");
    }
    if (ph.p_filesz == 0) {
      continue; // zero-initialised: the C run-time clears it
    }
    if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz) {
      throw ImageError(name + ": truncated ELF file");
    }
    const std::uint8_t *bytes = file.data() + ph.p_offset;
    // Checked apart from the run address, with the file size instead of the memory size, since
    // this is the range the copy writes.
    if (inside(ph.p_paddr, ph.p_filesz, layout.flash_base, layout.flash_size)) {
      std::memcpy(image.flash_.data() + (ph.p_paddr - layout.flash_base), bytes,
                  ph.p_filesz);
      flash_loaded = true;
    } else if (inside(ph.p_paddr, ph.p_filesz, layout.sram_base,
                      layout.sram_size)) {
      image.sram_chunks_.push_back(
          {ph.p_paddr, std::vector<std::uint8_t>(bytes, bytes + ph.p_filesz)});
    } else {
      throw ImageError(name + ": segment loaded at " + hex(ph.p_paddr) +
                       " is outside flash and SRAM");
    }
  }
  if (!flash_loaded) {
    throw ImageError(name + ": no vector table (nothing is loaded into flash)");
  }
  image.check_vector_table();

  // Symbols, for the bench's view of the firmware and for reports.
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const auto sh = read_struct<Elf32_Shdr>(
        file, eh.e_shoff + static_cast<std::size_t>(i) * eh.e_shentsize, name);
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf32_Sym)) {
      continue;
    }
    // For a symbol table, sh_link is the section index of the string table that holds its names.
    const auto strtab = read_struct<Elf32_Shdr>(
        file,
        eh.e_shoff + static_cast<std::size_t>(sh.sh_link) * eh.e_shentsize,
        name);
    // A partial entry at the end is ignored: with 16-byte entries and a size of 40, those at 0 and
    // 16 are read and the loop stops at 32.
    for (std::uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size;
         off += sizeof(Elf32_Sym)) {
      const auto sym = read_struct<Elf32_Sym>(file, sh.sh_offset + off, name);
      const unsigned type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 ||
          (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)) {
        continue;
      }
      std::string s;
      // Stops at the end of the file too, so an unterminated name cannot read past the buffer.
      for (std::size_t p = strtab.sh_offset + sym.st_name;
           p < file.size() && file[p] != 0; ++p) {
        s.push_back(static_cast<char>(file[p]));
      }
      if (s.empty() || s[0] == '$') {
        continue; // mapping symbols ($t, $d)
      }
      const bool fn = type == STT_FUNC;
      // Bit 0 of a function's value marks Thumb code and is not part of its address: 0x08000101 is
      // stored as 0x08000100.
      const std::uint32_t addr = fn ? (sym.st_value & ~1U) : sym.st_value;
      // A global definition wins over a local of the same name.
      if (ELF32_ST_BIND(sym.st_info) != STB_LOCAL || !image.symbols_.count(s)) {
        image.symbols_[s] = {addr, sym.st_size, fn};
      }
      // Functions without a size are left out, as no address could fall inside them. Names sharing
      // one address overwrite each other, and the last one read stays.
      if (fn && sym.st_size > 0) {
        image.functions_[addr] = s;
      }
    }
  }
  return image;
}

// The core starts from the first two words of flash: the initial stack
// pointer (in SRAM) and the reset entry (Thumb code in flash).
void ElfImage::check_vector_table() const {
  // The stack grows down from its initial value, which may therefore equal the end of SRAM; the
  // word below it is what must fit. 0x20003000 passes as 0x20002FFC, while 0 wraps to 0xFFFFFFFC
  // and is refused.
  const std::uint32_t sp = initial_sp();
  const std::uint32_t pc = reset_vector();
  if (!inside(sp - 4U, 4, layout_.sram_base, layout_.sram_size) ||
      (pc & 1U) == 0 ||
      !inside(pc & ~1U, 2, layout_.flash_base, layout_.flash_size)) {
    throw ImageError(name_ + ": no vector table at " + hex(layout_.flash_base) +
                     " (initial SP " + hex(sp) + ", reset " + hex(pc) + ")");
  }
}

// Input shorter than the two vector words leaves 0xFF in them, which the vector table check
// refuses.
ElfImage ElfImage::from_flash(const std::vector<std::uint8_t> &bytes,
                              const std::string &name,
                              const MemoryLayout &layout) {
  ElfImage image;
  image.name_ = name;
  image.layout_ = layout;
  image.flash_.assign(layout.flash_size, 0xFF);
  if (bytes.size() > image.flash_.size()) {
    throw ImageError(name + ": larger than flash");
  }
  std::memcpy(image.flash_.data(), bytes.data(), bytes.size());
  image.check_vector_table();
  return image;
}

std::uint32_t ElfImage::initial_sp() const {
  std::uint32_t v;
  std::memcpy(&v, flash_.data(), 4);
  return v;
}

std::uint32_t ElfImage::reset_vector() const {
  std::uint32_t v;
  std::memcpy(&v, flash_.data() + 4, 4);
  return v;
}

// A result of 0 also stands for an unknown name, so callers cannot tell it from a symbol whose
// value is 0.
std::uint32_t ElfImage::symbol(const std::string &name) const {
  const auto it = symbols_.find(name);
  return it == symbols_.end() ? 0U : it->second.address;
}

std::uint32_t ElfImage::symbol_size(const std::string &name) const {
  const auto it = symbols_.find(name);
  return it == symbols_.end() ? 0U : it->second.size;
}

// Takes the last function starting at or before the address, then checks that it reaches that far.
// For one at 0x08000100 of 0x20 bytes, 0x08000110 gives its name, and 0x08000120 gives an empty
// string unless another starts there.
std::string ElfImage::function_at(std::uint32_t address) const {
  auto it = functions_.upper_bound(address);
  if (it == functions_.begin()) {
    return {};
  }
  --it;
  const auto sym = symbols_.find(it->second);
  if (sym != symbols_.end() && address < it->first + sym->second.size) {
    return it->second;
  }
  return {};
}

} // namespace sim
