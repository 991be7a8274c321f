// Greedy partition merge: one box per partition, then repeated merges of
// the pair whose merged box brings the total box volume closest to the
// shape volume, found through an ordered queue of volume changes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn/common/atomic_file.h"
#include "quarn/kubox_native_engine.h"
#include "quarn/engine/internal.h"
#include "quarn/common/paths.h"

namespace kubox_native {

std::vector<std::vector<std::size_t>> build_partition_adjacency_pairs(
    const GmshMesh& mesh, const PartitionList& partitions, bool only_nearby) {
    // A std::set keeps each pair once, as (smaller, larger), and yields the pairs in ascending
    // order.
    std::set<std::pair<std::size_t, std::size_t>> pairs;
    // With fewer than two partitions there are no pairs.
    if (partitions.size() >= 2) {
        if (only_nearby) {
            // The four triangular faces of a tetrahedron, by local corner index.
            static const int local_faces[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
            const std::size_t n_voxels = mesh.voxels.size() / 4;
            constexpr std::size_t kNoOwner = std::numeric_limits<std::size_t>::max();
            // If a tetrahedron is listed in several partitions, the last one listed owns it;
            // indices beyond the mesh are ignored.
            std::vector<std::size_t> owner(n_voxels, kNoOwner);
            for (std::size_t p = 0; p < partitions.size(); ++p) {
                for (const std::size_t t : partitions[p]) {
                    if (t < n_voxels) owner[t] = p;
                }
            }
            std::map<std::array<std::size_t, 3>, std::size_t> face_owner;
            for (std::size_t t = 0; t < n_voxels; ++t) {
                const std::size_t p = owner[t];
                if (p == kNoOwner) continue;
                for (const auto& face : local_faces) {
                    std::array<std::size_t, 3> key = {mesh.voxels[4 * t + face[0]],
                                                      mesh.voxels[4 * t + face[1]],
                                                      mesh.voxels[4 * t + face[2]]};
                    // Sorting the vertex indices makes the key the same whichever tetrahedron, and
                    // whichever corner order, reaches a shared face.
                    std::sort(key.begin(), key.end());
                    // The first owner of a face keeps it; a later tetrahedron from a different
                    // partition on the same face makes the two partitions neighbors, e.g. face
                    // {4,7,9} seen from partitions 2 and 0 adds the pair (0,2). Faces shared
                    // inside one partition add nothing.
                    const auto [it, inserted] = face_owner.emplace(key, p);
                    if (!inserted && it->second != p) {
                        pairs.emplace(std::min(p, it->second), std::max(p, it->second));
                    }
                }
            }
        } else {
            // Without the nearby test every pair of non-empty partitions is a candidate, m(m-1)/2
            // pairs for m non-empty partitions.
            for (std::size_t i = 0; i < partitions.size(); ++i) {
                if (partitions[i].empty()) continue;
                for (std::size_t j = i + 1; j < partitions.size(); ++j) {
                    if (!partitions[j].empty()) pairs.emplace(i, j);
                }
            }
        }
    }
    std::vector<std::vector<std::size_t>> result;
    result.reserve(pairs.size());
    // Each inner vector holds exactly two indices, smaller first.
    for (const auto& [a, b] : pairs) result.push_back({a, b});
    return result;
}

namespace {

using PointKey = std::array<double, 3>;
using PointList = std::vector<PointKey>;

// Orders by delta, then left, then right, so distinct pairs with equal deltas stay separate set
// entries.
struct MergeDeltaKey {
    double delta = 0.0;
    std::size_t left = 0;
    std::size_t right = 0;

    // With left and right zero, lower_bound on this key lands on the first entry whose delta is at
    // least value.
    static MergeDeltaKey target(double value) { return {value, 0, 0}; }
    bool operator<(const MergeDeltaKey& other) const {
        if (delta < other.delta) return true;
        if (other.delta < delta) return false;
        if (left != other.left) return left < other.left;
        return right < other.right;
    }
};

// Everything needed to apply the merge is computed up front, so the chosen merge needs no refit;
// the version snapshots tell whether either side changed since scoring.
struct PartitionCandidate {
    double reward = -std::numeric_limits<double>::infinity();
    double delta = 0.0;
    std::size_t left = 0;
    std::size_t right = 0;
    std::uint64_t left_version = 0;
    std::uint64_t right_version = 0;
    BoxFit fit;
    PointList points;
    std::vector<std::size_t> partition;
};

// std::set removes repeated coordinates and leaves the list sorted, which unique_point_union
// needs; out-of-range tetrahedra and vertices and non-finite coordinates are skipped.
PointList points_for_partition(const GmshMesh& mesh, const std::vector<std::size_t>& partition) {
    std::set<PointKey> unique;
    const std::size_t n_voxels = mesh.voxels.size() / 4;
    for (const std::size_t t : partition) {
        if (t >= n_voxels) continue;
        for (int k = 0; k < 4; ++k) {
            const std::size_t v = mesh.voxels[4 * t + k];
            if (v >= mesh.vertices.size() / 3) continue;
            const PointKey p = {mesh.vertices[3 * v], mesh.vertices[3 * v + 1],
                                mesh.vertices[3 * v + 2]};
            if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
                unique.insert(p);
            }
        }
    }
    return PointList(unique.begin(), unique.end());
}

// Both inputs are sorted and unique, so set_union yields a sorted, unique union.
PointList unique_point_union(const PointList& left, const PointList& right) {
    PointList merged;
    merged.reserve(left.size() + right.size());
    std::set_union(left.begin(), left.end(), right.begin(), right.end(),
                   std::back_inserter(merged));
    return merged;
}

std::vector<Point3> as_points(const PointList& points) {
    std::vector<Point3> out;
    out.reserve(points.size());
    for (const PointKey& p : points) out.push_back({p[0], p[1], p[2]});
    return out;
}

// prev_bvs is total box volume over shape volume; reward is how much closer to 1 the ratio gets.
// With prev_bvs 1.3, delta -0.2 gives 0.3 - 0.1 = 0.2, and delta -0.5 overshoots to 0.3 - 0.2 =
// 0.1.
double reward_for_merge_delta(double prev_bvs, double delta) {
    return std::fabs(prev_bvs - 1.0) - std::fabs((prev_bvs + delta) - 1.0);
}

void write_index_list(std::ostream& out, const std::vector<std::size_t>& values,
                      const char* separator) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out << separator;
        out << values[i];
    }
}

void write_number_list(std::ostream& out, const std::vector<double>& values) {
    out << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out << ",";
        out << format_number(values[i]);
    }
    out << "]";
}

}  // namespace

NativeSearchResult run_merge_files(const std::string& msh_path,
                                   const std::string& partitions_path,
                                   const std::string& output_segment_path,
                                   const NativeMergeConfig& config) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // Partitions are loaded before the tetrahedra check, so a bad partitions file is reported
    // first.
    const GmshMesh mesh = load_gmsh_mesh(msh_path);
    const PartitionList partitions = load_partitions_file(partitions_path);
    require_tetrahedra(mesh, msh_path);
    const std::size_t n_voxels = mesh.voxels.size() / 4;
    for (const auto& partition : partitions) {
        for (const std::size_t t : partition) {
            // Every index is checked here, so later code never meets an out-of-range tetrahedron
            // from the file.
            if (t >= n_voxels) {
                throw std::runtime_error("partition tetrahedron index " + std::to_string(t) +
                                         " out of range (mesh has " + std::to_string(n_voxels) +
                                         " tetrahedra) in: " + partitions_path);
            }
        }
    }
    const double shape_volume = tetra_volume_sum(mesh);
    const std::size_t n = partitions.size();
    const bool tilted = config.tilted;

    std::vector<PointList> points(n);
    // A working copy that grows as partitions are merged; the original list stays as loaded for
    // the adjacency build.
    std::vector<std::vector<std::size_t>> partition_state = partitions;
    std::vector<std::vector<double>> bounds(n);
    std::vector<std::vector<double>> rotations(n);
    std::vector<double> volumes(n, 0.0);
    // Indices are never reused: a merged-away partition keeps its slot, marked inactive.
    std::vector<bool> active(n, true);
    // Bumped on both sides of each merge, so candidates scored earlier can be recognised as stale.
    std::vector<std::uint64_t> versions(n, 0);
    std::vector<std::set<std::size_t>> neighbors(n);

    for (std::size_t i = 0; i < n; ++i) {
        points[i] = points_for_partition(mesh, partitions[i]);
        const BoxFit fit = box_fit_from_points(as_points(points[i]), tilted);
        // A single partition without a valid fit aborts the whole run.
        if (!fit.valid) throw std::runtime_error("partition has no valid bbox fit");
        bounds[i] = fit.bounds;
        rotations[i] = fit.rotation;
        volumes[i] = fit.volume;
    }
    std::size_t active_count = n;
    // Total box volume of the active partitions, updated per merge rather than re-summed.
    double active_volume_total = 0.0;
    for (std::size_t i = 0; i < n; ++i) active_volume_total += volumes[i];

    const std::vector<std::vector<std::size_t>> adjacency_pairs =
        build_partition_adjacency_pairs(mesh, partitions, config.only_nearby);
    for (const auto& pair : adjacency_pairs) {
        if (pair.size() != 2) continue;
        const std::size_t a = pair[0];
        const std::size_t b = pair[1];
        // Pairs with the wrong shape, equal sides or indices beyond the partition count are
        // ignored.
        if (a == b || a >= n || b >= n) continue;
        neighbors[a].insert(b);
        neighbors[b].insert(a);
    }

    // Two views of the same candidates: by pair, and ordered by delta; erase_candidate and
    // insert_candidate update both so they stay in step.
    std::map<std::pair<std::size_t, std::size_t>, PartitionCandidate> candidates;
    std::set<MergeDeltaKey> ordered_candidates;
    std::size_t candidate_inserts = 0;
    std::size_t candidate_erases = 0;
    std::size_t candidate_queries = 0;
    std::size_t merge_steps = 0;

    auto pair_key = [](std::size_t a, std::size_t b) {
        return std::make_pair(std::min(a, b), std::max(a, b));
    };
    auto key_from_candidate = [](const PartitionCandidate& candidate) {
        return MergeDeltaKey{candidate.delta, candidate.left, candidate.right};
    };
    // Absent pairs are a no-op and are not counted.
    auto erase_candidate = [&](std::size_t a, std::size_t b) {
        const auto it = candidates.find(pair_key(a, b));
        if (it == candidates.end()) return;
        ordered_candidates.erase(key_from_candidate(it->second));
        candidates.erase(it);
        candidate_erases += 1;
    };
    auto score_candidate = [&](std::size_t left, std::size_t right) {
        PartitionCandidate candidate;
        candidate.left = left;
        candidate.right = right;
        candidate.left_version = versions[left];
        candidate.right_version = versions[right];
        candidate.points = unique_point_union(points[left], points[right]);
        candidate.partition = partition_state[left];
        candidate.partition.insert(candidate.partition.end(), partition_state[right].begin(),
                                   partition_state[right].end());
        std::sort(candidate.partition.begin(), candidate.partition.end());
        candidate.partition.erase(
            std::unique(candidate.partition.begin(), candidate.partition.end()),
            candidate.partition.end());
        candidate.fit = box_fit_from_points(as_points(candidate.points), tilted);
        // The change in total box volume as a fraction of the shape volume; box volumes 2 and 3
        // merged into a fit of 6, with shape volume 10, give delta 0.1.
        candidate.delta = ((candidate.fit.volume - volumes[left]) - volumes[right]) / shape_volume;
        return candidate;
    };
    auto insert_candidate = [&](std::size_t a, std::size_t b) {
        if (a == b || std::max(a, b) >= n || !active[a] || !active[b]) return;
        // Any older entry is removed first, since emplace below would not replace it and the
        // ordered set would keep its stale key.
        erase_candidate(a, b);
        PartitionCandidate candidate = score_candidate(std::min(a, b), std::max(a, b));
        // A pair whose merged fit is invalid is not queued until one side is merged again.
        if (!candidate.fit.valid) return;
        ordered_candidates.insert(key_from_candidate(candidate));
        candidates.emplace(std::make_pair(candidate.left, candidate.right), std::move(candidate));
        candidate_inserts += 1;
    };
    // The best candidate (by reward) among the two keys around the ideal
    // volume change; its reward is filled in.
    auto best_candidate = [&]() -> std::optional<PartitionCandidate> {
        if (ordered_candidates.empty()) return std::nullopt;
        candidate_queries += 1;
        const double prev_bvs = active_volume_total / shape_volume;
        // The delta that would bring the ratio exactly to 1, e.g. total 13 over shape 10 gives
        // prev_bvs 1.3 and target -0.3.
        const double target_delta = 1.0 - prev_bvs;
        // Reward falls as delta moves away from the target, so the best pair is the first key at
        // or above it or the last key below it; only these two are probed.
        const auto upper = ordered_candidates.lower_bound(MergeDeltaKey::target(target_delta));
        std::vector<MergeDeltaKey> probes;
        if (upper != ordered_candidates.end()) probes.push_back(*upper);
        if (upper != ordered_candidates.begin()) probes.push_back(*std::prev(upper));
        const PartitionCandidate* best = nullptr;
        double best_reward = 0.0;
        for (const MergeDeltaKey& probe : probes) {
            const auto it = candidates.find({probe.left, probe.right});
            if (it == candidates.end()) continue;
            const double reward = reward_for_merge_delta(prev_bvs, probe.delta);
            // Equal rewards go to the smaller (left, right) pair.
            const bool better =
                best == nullptr || reward > best_reward ||
                (reward == best_reward &&
                 std::make_pair(probe.left, probe.right) < std::make_pair(best->left, best->right));
            if (better) {
                best = &it->second;
                best_reward = reward;
            }
        }
        if (best == nullptr) return std::nullopt;
        // Returned as a copy, so it stays valid when the map entry is erased during the merge.
        std::optional<PartitionCandidate> chosen = *best;
        chosen->reward = best_reward;
        return chosen;
    };

    for (std::size_t i = 0; i < n; ++i) {
        for (const std::size_t j : neighbors[i]) {
            // Each neighbor pair is scored once, from its smaller index.
            if (j > i) insert_candidate(i, j);
        }
    }
    // Only the size of merge_eps matters; its sign is ignored.
    const double reward_threshold = -std::fabs(config.merge_eps);

    // With final_k zero, merging stops on reward alone; otherwise it continues until final_k
    // partitions remain, whatever the reward.
    while (active_count > 1 && (config.final_k == 0 || active_count > config.final_k)) {
        std::optional<PartitionCandidate> selected = best_candidate();
        if (!selected) break;
        // A merge must beat -|merge_eps| strictly, e.g. merge_eps 0.01 accepts reward -0.005 but
        // not -0.01.
        if (config.final_k == 0 && !(selected->reward > reward_threshold)) break;
        // Candidates store left < right, so the smaller index survives.
        const std::size_t keep = selected->left;
        const std::size_t drop = selected->right;
        if (!active[keep] || !active[drop] || versions[keep] != selected->left_version ||
            versions[drop] != selected->right_version) {
            // A stale entry is dropped and the search repeats.
            erase_candidate(keep, drop);
            continue;
        }
        for (const std::size_t j : std::vector<std::size_t>(neighbors[keep].begin(),
                                                            neighbors[keep].end())) {
            // Every queued pair involving either side is removed, since its delta was based on the
            // old box volumes.
            erase_candidate(keep, j);
        }
        for (const std::size_t j : std::vector<std::size_t>(neighbors[drop].begin(),
                                                            neighbors[drop].end())) {
            erase_candidate(drop, j);
        }
        // Kept before the overwrite, so the running total can be adjusted by the exact change.
        const double previous_keep_volume = volumes[keep];
        const double previous_drop_volume = volumes[drop];
        points[keep] = std::move(selected->points);
        partition_state[keep] = std::move(selected->partition);
        bounds[keep] = selected->fit.bounds;
        rotations[keep] = selected->fit.rotation;
        volumes[keep] = selected->fit.volume;
        // E.g. total 13 with volumes 2 and 3 merged into 6 gives 13 + (6 - 2 - 3) = 14.
        active_volume_total = active_volume_total +
                              ((selected->fit.volume - previous_keep_volume) - previous_drop_volume);
        active[drop] = false;
        active_count -= 1;
        versions[keep] += 1;
        versions[drop] += 1;

        // The merged partition borders everything either side bordered, except the two sides
        // themselves.
        std::set<std::size_t> merged_neighbors = neighbors[keep];
        merged_neighbors.insert(neighbors[drop].begin(), neighbors[drop].end());
        merged_neighbors.erase(keep);
        merged_neighbors.erase(drop);
        neighbors[keep] = merged_neighbors;
        for (const std::size_t j : merged_neighbors) {
            // Each neighbor forgets drop and, if still active, now borders keep.
            neighbors[j].erase(drop);
            if (active[j]) neighbors[j].insert(keep);
        }
        // Bounds and rotations of drop stay in place but are never read again, since it is
        // inactive.
        neighbors[drop].clear();
        points[drop].clear();
        partition_state[drop].clear();
        merge_steps += 1;
        // Only pairs with keep need rescoring; deltas of other pairs do not depend on keep or
        // drop.
        for (const std::size_t j : merged_neighbors) {
            if (active[j]) insert_candidate(keep, j);
        }
    }

    std::vector<std::vector<std::size_t>> active_partitions;
    std::vector<std::vector<double>> active_bounds;
    std::vector<std::vector<double>> active_rotations;
    // Output boxes follow ascending original partition index.
    for (std::size_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        active_partitions.push_back(partition_state[i]);
        active_bounds.push_back(bounds[i]);
        active_rotations.push_back(rotations[i]);
    }
    // Nothing is written unless every value can be written as a JSON number.
    for (std::size_t i = 0; i < active_bounds.size(); ++i) {
        for (const double v : active_bounds[i]) {
            require_finite(v, "merged bbox bound", "box " + std::to_string(i));
        }
        for (const double v : active_rotations[i]) {
            require_finite(v, "merged bbox rotation", "box " + std::to_string(i));
        }
    }

    // A parent directory is created only when the path contains a forward or back slash.
    const std::size_t separator = output_segment_path.find_last_of("/\\");
    if (separator != std::string::npos) {
        ensure_directories(output_segment_path.substr(0, separator));
    }
    if (!kubox_files::write_file_atomically(output_segment_path, [&](std::ostream& out) {
            // The first line is the partition count, then one line of space-separated tetrahedron
            // indices per partition, with no newline after the last.
            out << active_partitions.size() << "\n";
            for (std::size_t i = 0; i < active_partitions.size(); ++i) {
                if (i > 0) out << "\n";
                write_index_list(out, active_partitions[i], " ");
            }
        })) {
        throw std::runtime_error("failed to write greedy segment file: " + output_segment_path);
    }
    // Box i here matches partition i of the segment file, with its tetrahedron indices included.
    const std::string params_path = output_segment_path + ".bbox_params.json";
    if (!kubox_files::write_file_atomically(params_path, [&](std::ostream& out) {
            out << "{\n";
            out << "  \"schema_version\": 1,\n";
            out << "  \"source\": \"kubox_native_engine.run_merge_files\",\n";
            out << "  \"boxes\": [\n";
            for (std::size_t i = 0; i < active_bounds.size(); ++i) {
                out << "    {\"index\": " << i << ", \"bounds\": ";
                write_number_list(out, active_bounds[i]);
                out << ", \"rotation\": ";
                write_number_list(out, active_rotations[i]);
                out << ", \"partition\": [";
                write_index_list(out, active_partitions[i], ",");
                out << "]}";
                if (i + 1 < active_bounds.size()) out << ",";
                out << "\n";
            }
            out << "  ]\n";
            out << "}\n";
        })) {
        throw std::runtime_error("failed to write merge bbox params JSON: " + params_path);
    }
    const auto ended = Clock::now();

    NativeSearchResult result;
    result.command = "merge";
    result.output_path = output_segment_path;
    // Merges ran with axis-aligned fits when tilted was off.
    result.axis_only = !config.tilted;
    result.steps = merge_steps;
    result.exported_boxes = active_partitions.size();
    result.active_partition_count = active_partitions.size();
    result.initial_partition_count = n;
    result.adjacency_pair_count = adjacency_pairs.size();
    result.candidate_inserts = candidate_inserts;
    result.candidate_erases = candidate_erases;
    result.candidate_queries = candidate_queries;
    result.elapsed_sec =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started).count()) /
        1e9;

    const std::string stats_path = output_segment_path + ".native_stats.json";
    const std::string elapsed = format_number(result.elapsed_sec);
    // A non-finite elapsed time throws here, after the segment and params files are already
    // written.
    require_finite(result.elapsed_sec, "statistics value", "elapsed_sec");
    // This file is written directly rather than through StatsWriter, with its own set of members.
    if (!kubox_files::write_file_atomically(stats_path, [&](std::ostream& out) {
            const auto flag = [](bool value) { return value ? "true" : "false"; };
            out << "{\n";
            out << "  \"backend\": \"kubox-quarn-native\",\n";
            out << "  \"core\": \"kubox_native_engine\",\n";
            out << "  \"command\": \"merge\",\n";
            out << "  \"elapsed_sec\": " << elapsed << ",\n";
            out << "  \"initial_partition_count\": " << n << ",\n";
            out << "  \"active_partition_count\": " << active_partitions.size() << ",\n";
            out << "  \"merge_steps\": " << merge_steps << ",\n";
            out << "  \"adjacency_pair_count\": " << adjacency_pairs.size() << ",\n";
            out << "  \"adjacency_only_nearby\": " << flag(config.only_nearby) << ",\n";
            out << "  \"tilted\": " << flag(config.tilted) << ",\n";
            out << "  \"ordered_delta_queue\": true,\n";
            out << "  \"candidate_inserts\": " << candidate_inserts << ",\n";
            out << "  \"candidate_erases\": " << candidate_erases << ",\n";
            out << "  \"candidate_queries\": " << candidate_queries << "\n";
            out << "}\n";
        })) {
        throw std::runtime_error("failed to write native merge stats JSON: " + stats_path);
    }
    return result;
}

}  // namespace kubox_native
