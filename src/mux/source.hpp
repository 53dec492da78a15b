#pragma once

#include "mux/boxes.hpp"
#include "mux/errors.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace twk::mux {

inline constexpr std::string_view k_not_regular_file = "not a regular file";

// Random-access bytes: a stream file, or memory for tests and fuzzing.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to out.size() bytes at `pos`; fewer only at the end of the data.
    // A failure carries the system's error text.
    virtual Result<std::size_t> read_at(std::uint64_t pos, std::span<std::uint8_t> out) = 0;

    // Fails with "the downloaded stream is incomplete" when the data end first.
    Status read_exact_at(std::uint64_t pos, std::span<std::uint8_t> out);
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(ByteSpan data) : m_data(data) {}
    std::uint64_t size() const override { return m_data.size(); }
    Result<std::size_t> read_at(std::uint64_t pos, std::span<std::uint8_t> out) override;

private:
    ByteSpan m_data;
};

// A regular file opened read-only; its length is taken once, when it is
// opened.
class FileSource final : public ByteSource {
public:
    // Anything but a regular file (a FIFO, a device, a folder) is refused
    // without waiting for it: a FIFO would hold the join until a writer came.
    static Result<FileSource> open(const std::filesystem::path& path);

    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&& other) noexcept;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override;

    std::uint64_t size() const override { return m_size; }
    Result<std::size_t> read_at(std::uint64_t pos, std::span<std::uint8_t> out) override;

    // Whether `path` names this very file (through any link or spelling).
    bool is_same_file(const std::filesystem::path& path) const;

private:
    FileSource(int fd, std::uint64_t size, std::uint64_t device, std::uint64_t inode)
        : m_fd(fd), m_size(size), m_device(device), m_inode(inode) {}

    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
};

} // namespace twk::mux
