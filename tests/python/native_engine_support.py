"""Small tetrahedral meshes for the NativeKuboxEngine tests, built in code.

A grid mesh is a block of nx * ny * nz axis-aligned cells, each split into
six tetrahedra around a main diagonal.  The split is mirrored from cell to
cell along every axis, so neighbouring cells share whole faces and the mesh
is symmetric about the middle of every pair of cells.  Its boundary
triangles face outward.
"""
import os

import kubox._quarn as q

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]

# Corner c of a cell: x from bit 2, y from bit 1, z from bit 0.
_CELL_TETS = [
    [0, 1, 3, 7], [0, 3, 2, 7], [0, 2, 6, 7],
    [0, 6, 4, 7], [0, 4, 5, 7], [0, 5, 1, 7],
]


def _sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def _cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


class GridMesh:
    def __init__(self, nx, ny, nz, cell=(1.0, 1.0, 1.0)):
        self.shape = (nx, ny, nz)
        index = {}
        self.vertices = []
        for i in range(nx + 1):
            for j in range(ny + 1):
                for k in range(nz + 1):
                    index[(i, j, k)] = len(self.vertices)
                    self.vertices.append([i * cell[0], j * cell[1], k * cell[2]])
        self.voxels = []
        self.cell_tets = []  # tetrahedron ids of each cell, cells in x, y, z order
        for i in range(nx):
            for j in range(ny):
                for k in range(nz):
                    corners = [index[(i + ((c >> 2 & 1) ^ (i & 1)),
                                      j + ((c >> 1 & 1) ^ (j & 1)),
                                      k + ((c & 1) ^ (k & 1)))]
                               for c in range(8)]
                    first = len(self.voxels)
                    self.voxels.extend([[corners[t] for t in tet] for tet in _CELL_TETS])
                    self.cell_tets.append(list(range(first, first + 6)))
        self.tet_volumes = []
        self.centroids = []
        for tet in self.voxels:
            p = [self.vertices[v] for v in tet]
            det = _dot(_sub(p[1], p[0]), _cross(_sub(p[2], p[0]), _sub(p[3], p[0])))
            self.tet_volumes.append(abs(det) / 6.0)
            self.centroids.append([sum(x[a] for x in p) / 4.0 for a in range(3)])
        self.faces = self._outward_boundary()
        self.volume = nx * ny * nz * cell[0] * cell[1] * cell[2]

    def _outward_boundary(self):
        seen = {}
        for tet in self.voxels:
            for skip in range(4):
                face = [tet[x] for x in range(4) if x != skip]
                key = tuple(sorted(face))
                seen.setdefault(key, []).append((face, tet[skip]))
        faces = []
        for key in sorted(seen):
            owners = seen[key]
            if len(owners) != 1:
                continue
            (a, b, c), apex = owners[0]
            pa, pb, pc, pd = (self.vertices[v] for v in (a, b, c, apex))
            normal = _cross(_sub(pb, pa), _sub(pc, pa))
            faces.append([a, b, c] if _dot(normal, _sub(pd, pa)) < 0 else [a, c, b])
        return faces

    def engine(self, bounds, rotations=None, recenter=True, **kwargs):
        rotations = rotations if rotations is not None else [list(IDENTITY) for _ in bounds]
        voxels = self.voxels if recenter else []
        centroids = self.centroids if recenter else []
        return q.NativeKuboxEngine(self.vertices, self.faces, voxels, self.tet_volumes,
                                   centroids, bounds, rotations, **kwargs)

    def write_gmsh(self, path):
        """Gmsh 2.2 ASCII with tetrahedra only (no triangles)."""
        lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$Nodes", str(len(self.vertices))]
        lines += ["%d %r %r %r" % (i + 1, *v) for i, v in enumerate(self.vertices)]
        lines += ["$EndNodes", "$Elements", str(len(self.voxels))]
        lines += ["%d 4 2 0 1 %d %d %d %d" % (i + 1, *[v + 1 for v in tet])
                  for i, tet in enumerate(self.voxels)]
        lines += ["$EndElements"]
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")
        return path


def program_path(build_dir):
    return os.path.join(build_dir, "bin", "kubox-quarn-native")
