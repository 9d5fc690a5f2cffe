"""Builds a random tree for the listing tests: folders, files of random sizes and times,
UTF-8 names, and symbolic links to files and to folders (all inside the tree)."""
import os
import random
import sys

root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
syllables = ["a", "bo", "Ke", "zu", "x", "caf\u00e9", "\u65e5\u672c", "\u00fcber", "\U0001F600", ".h", "n-1", "q q"]

def name():
    return "".join(rng.choice(syllables) for _ in range(rng.randint(1, 3))) + str(rng.randint(0, 999))

os.makedirs(root, exist_ok=True)
folders = [root]
files = []
while len(folders) < 300:
    parent = rng.choice(folders)
    path = os.path.join(parent, name())
    if not os.path.exists(path):
        os.mkdir(path)
        folders.append(path)
while len(files) < 3000:
    parent = rng.choice(folders)
    path = os.path.join(parent, name() + rng.choice([".txt", ".BIN", "", ".dat"]))
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(os.urandom(rng.choice([0, 1, 17, 511, 4096, 70000])))
        t = rng.randint(0, 2000000000)
        os.utime(path, (t, t))
        files.append(path)
for i in range(60):
    parent = rng.choice(folders)
    target = rng.choice(files if i % 2 else folders[1:])
    link = os.path.join(parent, "link" + str(i))
    if not os.path.lexists(link):
        os.symlink(os.path.relpath(target, parent), link)
for folder in folders:
    t = rng.randint(0, 2000000000)
    os.utime(folder, (t, t))
