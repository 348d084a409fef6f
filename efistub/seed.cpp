// The seed for the kernel's random generator.
#include "efistub/seed.h"

#include "efistub/firmware/owned.h"
#include "efistub/print.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

constexpr char16_t SEED_VARIABLE[] = u"RandomSeed";
constexpr u32 GENERATOR_BYTES = 32;
constexpr u32 MAX_EARLIER_BYTES = 512;
constexpr u32 MAX_VARIABLE_BYTES =
    U32_MAX - sizeof(quelt_efi_random_seed) - GENERATOR_BYTES - MAX_EARLIER_BYTES;

struct seed_sources {
  random_generator generator;
  u32 variable_size;
  quelt_efi_random_seed* earlier;
  u32 earlier_size;  // 0 if that table is to be left alone

  [[nodiscard]] u32 table_size() const {
    return sizeof(quelt_efi_random_seed) + (generator.present() ? GENERATOR_BYTES : 0) + variable_size +
           earlier_size;
  }
};

// Volatile, because the compiler may drop stores that nothing reads again.
void wipe(void* secret, size_t size) {
  for (size_t i = 0; i < size; i++) static_cast<volatile u8*>(secret)[i] = 0;
}

u32 probe_variable() {
  u64 size = 0;
  efi_read_variable(SEED_VARIABLE, QUELT_EFI_SEED_TABLE_GUID, nullptr, size, nullptr);
  return size <= MAX_VARIABLE_BYTES ? size : 0;
}

efi_status add_generator_bytes(quelt_efi_random_seed& seed, random_generator generator) {
  u8* place = seed.bits() + seed.size;
  efi_status status = generator.read(&random_generator::ALGORITHM_RAW, GENERATOR_BYTES, place);
  if (status == EFI_UNSUPPORTED) status = generator.read(nullptr, GENERATOR_BYTES, place);
  if (!failed(status)) seed.size += GENERATOR_BYTES;
  return status;
}

// A seed that cannot be deleted would serve the next boot too, so it is not used.
efi_status add_variable_bytes(quelt_efi_random_seed& seed, u32 room) {
  u8* place = seed.bits() + seed.size;
  u64 size = room;
  efi_status status = efi_read_variable(SEED_VARIABLE, QUELT_EFI_SEED_TABLE_GUID, nullptr, size, place);
  if (!failed(status)) status = efi_delete_variable(SEED_VARIABLE, QUELT_EFI_SEED_TABLE_GUID);
  if (failed(status))
    wipe(place, room);
  else
    seed.size += min<u64>(size, room);
  return status;
}

efi_status fill_and_install(quelt_efi_random_seed& seed, const seed_sources& from) {
  efi_status status = EFI_SUCCESS;
  seed.size = 0;
  if (from.generator.present()) status = add_generator_bytes(seed, from.generator);
  if (from.variable_size != 0) status = add_variable_bytes(seed, from.variable_size);
  if (seed.size == 0) return failed(status) ? status : EFI_NOT_FOUND;

  if (from.earlier_size != 0) memcpy(seed.bits() + seed.size, from.earlier->bits(), from.earlier_size);
  seed.size += from.earlier_size;
  return install_config_table(QUELT_EFI_SEED_TABLE_GUID, &seed);
}

efi_status install_new_table(const seed_sources& from) {
  pool_block<quelt_efi_random_seed> seed;
  if (const efi_status status = seed.allocate(from.table_size(), efi_memory_type::acpi_reclaim)) {
    stub_warning("Failed to allocate memory for RNG seed.");
    return status;
  }
  if (const efi_status status = fill_and_install(*seed, from)) {
    wipe(seed.get(), from.table_size());
    stub_warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable");
    return status;
  }
  seed.release();
  return EFI_SUCCESS;
}

}  // namespace

efi_status efi_install_boot_seed() {
  seed_sources from{find_protocol<random_generator>(), probe_variable()};
  if (!from.generator.present() && from.variable_size == 0) return EFI_NOT_FOUND;
  from.earlier = static_cast<quelt_efi_random_seed*>(find_config_table(QUELT_EFI_SEED_TABLE_GUID));
  if (from.earlier != nullptr && from.earlier->size <= MAX_EARLIER_BYTES)
    from.earlier_size = from.earlier->size;

  const efi_status status = install_new_table(from);
  if (failed(status)) {
    if (from.earlier != nullptr) stub_warning("Retaining bootloader-supplied seed only");
  } else if (from.earlier_size != 0) {
    wipe(from.earlier->bits(), from.earlier_size);
    free_pool(from.earlier);
  }
  return status;
}

}  // namespace boot
