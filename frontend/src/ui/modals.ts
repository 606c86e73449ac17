import { ref } from 'vue';

/** How many modal dialogs are open; the terminal takes the focus back when this drops to zero. */
export const openModals = ref(0);
