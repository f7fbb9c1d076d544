// The small records read back from the data root: the storage pointer, the migration state and the
// capture-enabled choice.
#include "fuzz_support.hpp"

#include "capture_coordinator/stored_choice.hpp"
#include "records/storage_records.hpp"
#include "storage/pointer.hpp"

MZ_FUZZ_SEEDS({ R"({"schema":1,"custom_root":"/data","updated_at":"2024-01-01T00:00:00Z"})",
    R"({"schema":1,"custom_root":null,"updated_at":5})", R"({"enabled":true})",
    " \r\n{ \"other\": [1, {\"a\": 2}], \"enabled\" : false }\t",
    "{\"sourceRoot\":\"/home/u/.local/share/com.mirelozandit.desktop\",\"targetRoot\":\"/mnt/data\",\"status\":\"copying\"}" })

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto bytes = mz::fuzz::text(data, size);
    (void)mz::capture_coordinator::read_stored_capture_enabled(bytes);
    (void)mz::records::parse_storage_migration_state(bytes);
    // The pointer is read from its file.
    static const std::filesystem::path root = mz::fuzz::scratch_dir("mz-fuzz-pointer");
    std::ofstream(root / "storage-location.json", std::ios::binary | std::ios::trunc) << bytes;
    auto pointer = mz::storage::read_storage_pointer(root);
    if (pointer && *pointer)
        (void)mz::storage::storage_pointer_json(**pointer);
    return 0;
}
