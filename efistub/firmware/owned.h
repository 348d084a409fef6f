// Firmware memory that is given back at the end of its scope, unless it has been released to a new owner.
#pragma once

#include "efistub/firmware/services.h"

namespace boot {

template <typename T>
class pool_block {
 public:
  explicit pool_block(T* block = nullptr) : address_(address_of(block)) {}
  ~pool_block() {
    if (address_ != 0) free_pool(get());
  }
  pool_block(const pool_block&) = delete;
  pool_block& operator=(const pool_block&) = delete;

  // Only while there is no block.
  [[nodiscard]] efi_status allocate(u64 size, efi_memory_type type = efi_memory_type::loader_data) {
    return allocate_pool(type, size, address_);
  }

  [[nodiscard]] T* get() const { return pointer_to<T>(address_); }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  T* release() {
    T* block = get();
    address_ = 0;
    return block;
  }

 private:
  u64 address_;
};

class page_block {
 public:
  page_block() = default;
  ~page_block() { free_pages_range(range_.size, range_.start); }
  page_block(const page_block&) = delete;
  page_block& operator=(const page_block&) = delete;

  // Gives back the pages held so far and takes these over.
  void replace(memory_range pages) {
    free_pages_range(range_.size, range_.start);
    range_ = pages;
  }

  [[nodiscard]] u64 address() const { return range_.start; }
  [[nodiscard]] u64 size() const { return range_.size; }

  memory_range release() {
    const memory_range pages = range_;
    range_ = {};
    return pages;
  }

 private:
  memory_range range_{};
};

// The handles that carry one protocol: `probe` for the size, `allocate` that much, then `locate` them.
class handle_list {
 public:
  struct iterator {
    const u8* buffer;
    u64 index;

    efi_handle operator*() const { return handle_at(buffer, index); }
    void operator++() { index++; }
    bool operator==(const iterator&) const = default;
  };

  // EFI_BUFFER_TOO_SMALL means that there are some.
  static efi_status probe(const efi_guid& guid, u64& size) { return locate_handles(guid, size = 0, nullptr); }

  [[nodiscard]] efi_status allocate(u64 size) { return buffer_.allocate(size_ = size); }
  [[nodiscard]] efi_status locate(const efi_guid& guid) { return locate_handles(guid, size_, buffer_.get()); }

  [[nodiscard]] iterator begin() const { return {buffer_.get(), 0}; }
  [[nodiscard]] iterator end() const { return {buffer_.get(), handle_count(size_)}; }

 private:
  pool_block<u8> buffer_;
  u64 size_ = 0;
};

}  // namespace boot
