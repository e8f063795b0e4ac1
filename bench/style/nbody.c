/* The n-body simulation of the Sun and the four gas giants: f64 arithmetic
   on an array of structs, updated pair by pair, with square roots by Newton's
   method. Prints the energy before and after, in units of 1e-9 (truncated). */
#include <stdio.h>
#include <stdlib.h>

typedef struct {
    double x, y, z, vx, vy, vz, mass;
} Body;

static double pi = 3.141592653589793;
/* Zero until main sets it to 4 pi squared, the value that makes the gravitational constant 1 in
   astronomical units and years. That must come before the first set_body, which scales masses by
   it. */
static double solar_mass;
static double days_per_year = 365.24;

/* Newton's method from a power of two at or above the root; the steps fall
   until they stop falling. */
static double root(double x) {
    /* Doubling stops at the first power of two whose square reaches x: for 10 that is 4. Below 1,
       the starting 1.0 is already above the root. */
    double r = 1.0;
    while (r * r < x) r = r * 2.0;
    /* From above, each step comes down: for 10, 4 goes to 3.25 and then about 3.163. Rounding in
       the end gives a step that is no smaller, which ends the loop. */
    double next = 0.5 * (r + x / r);
    while (next < r) {
        r = next;
        next = 0.5 * (r + x / r);
    }
    return r;
}

/* Takes velocities per day and masses as fractions of the Sun's, and stores them per year and in
   solar_mass units. */
static void set_body(Body* b, double x, double y, double z, double vx, double vy, double vz, double mass) {
    b->x = x;
    b->y = y;
    b->z = z;
    b->vx = vx * days_per_year;
    b->vy = vy * days_per_year;
    b->vz = vz * days_per_year;
    b->mass = mass * solar_mass;
}

/* Gives body 0 the momentum that cancels all the others, so the system as a whole does not drift.
   Body 0 must be the Sun, with mass solar_mass, and still at rest, since its own velocity is
   summed too. */
static void offset_momentum(Body* bodies, int n) {
    double px = 0.0, py = 0.0, pz = 0.0;
    for (int i = 0; i < n; i++) {
        px += bodies[i].vx * bodies[i].mass;
        py += bodies[i].vy * bodies[i].mass;
        pz += bodies[i].vz * bodies[i].mass;
    }
    bodies[0].vx = -px / solar_mass;
    bodies[0].vy = -py / solar_mass;
    bodies[0].vz = -pz / solar_mass;
}

static double energy(const Body* bodies, int n) {
    double e = 0.0;
    for (int i = 0; i < n; i++) {
        Body b = bodies[i];
        e += 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz);
        /* Starting at i + 1 counts each pair once. */
        for (int j = i + 1; j < n; j++) {
            double dx = b.x - bodies[j].x;
            double dy = b.y - bodies[j].y;
            double dz = b.z - bodies[j].z;
            e -= (b.mass * bodies[j].mass) / root(dx * dx + dy * dy + dz * dz);
        }
    }
    return e;
}

/* First changes all velocities from the old positions, then moves every body with its new
   velocity. Moving bodies inside the pair loop would let later pairs see a mix of old and new
   positions. */
static void advance(Body* bodies, int n, double dt) {
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) {
            double dx = bodies[i].x - bodies[j].x;
            double dy = bodies[i].y - bodies[j].y;
            double dz = bodies[i].z - bodies[j].z;
            double d2 = dx * dx + dy * dy + dz * dz;
            /* The divisor is the distance cubed (distance 2 gives 4 * 2 = 8), because dx, dy and
               dz still carry one factor of distance. */
            double mag = dt / (d2 * root(d2));
            double mj = bodies[j].mass * mag;
            bodies[i].vx -= dx * mj;
            bodies[i].vy -= dy * mj;
            bodies[i].vz -= dz * mj;
            double mi = bodies[i].mass * mag;
            bodies[j].vx += dx * mi;
            bodies[j].vy += dy * mi;
            bodies[j].vz += dz * mi;
        }
    }
    for (int i = 0; i < n; i++) {
        bodies[i].x += dt * bodies[i].vx;
        bodies[i].y += dt * bodies[i].vy;
        bodies[i].z += dt * bodies[i].vz;
    }
}

int main(int argc, char** argv) {
    (void)argc;
    long long steps = atoll(argv[1]);
    solar_mass = 4.0 * pi * pi;
    Body* bodies = malloc(5 * sizeof(Body));
    set_body(&bodies[0], 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0);
    set_body(&bodies[1], 4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
             1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04);
    set_body(&bodies[2], 8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
             -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04);
    set_body(&bodies[3], 1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
             2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05);
    set_body(&bodies[4], 1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
             2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05);
    offset_momentum(bodies, 5);
    printf("%lld\n", (long long)(energy(bodies, 5) * 1000000000.0));
    for (long long step = 0; step < steps; step++)
        advance(bodies, 5, 0.01);
    printf("%lld\n", (long long)(energy(bodies, 5) * 1000000000.0));
    free(bodies);
    return 0;
}
